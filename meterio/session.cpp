#include "meterio/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace meterio {

namespace {

// Largest in-transfer asked for at once.
constexpr std::size_t kMaxTransfer = 16u * 1024u * 1024u;
// Reads into the session's own buffer (block headers, dropped rests) use
// this size; everything larger goes straight into the caller's memory.
constexpr std::size_t kBufferRead = 16u * 1024u;
// What may follow a block's bytes before its message ends (normally one line
// feed); more means the instrument is not sending the block we were told of.
constexpr std::size_t kMaxBlockTrailer = 64u * 1024u;

}  // namespace

Session::Session(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

MioError Session::set_timeout(std::int32_t units) {
    if (units < 1) {
        return MIO_ERR_ARGUMENT;
    }
    if (gone_) {
        return MIO_ERR_DISCONNECTED;
    }
    const auto r = channel_->set_timeout(std::chrono::milliseconds(std::int64_t{units} * MIO_TIMEOUT_UNIT_MS));
    if (r == MIO_ERR_DISCONNECTED) {
        gone_ = true;
    }
    return r;
}

MioError Session::send_message(std::span<const std::byte> message) {
    if (out_open_) {
        return MIO_ERR_STATE;
    }
    return send_piece(message, true);
}

MioError Session::send_piece(std::span<const std::byte> piece, bool end) {
    if (const auto r = ready_for_exchange(); r != MIO_OK) {
        return r;
    }
    if (!out_open_) {
        if (const auto r = drop_rest_of_reply(); r != MIO_OK) {
            return r;
        }
    }
    if (const auto r = channel_->write(piece, end); r != MIO_OK) {
        return channel_failed(r);
    }
    out_open_ = !end;
    return MIO_OK;
}

MioError Session::receive(std::span<std::byte> into, std::size_t &placed) {
    placed = 0;
    if (const auto r = ready_for_exchange(); r != MIO_OK) {
        return r;
    }
    if (out_open_) {
        return MIO_ERR_STATE;
    }
    in_block_ = false;  // the rest of a block's message is read as it stands
    start_reply_if_idle();
    std::size_t done = take_buffered(into);
    while (done < into.size() && !reply_ended_) {
        std::size_t got = 0;
        if (const auto r = read_transfer(into.subspan(done), into.size() - done, got); r != MIO_OK) {
            return r;
        }
        done += got;
    }
    settle();
    placed = done;
    return MIO_OK;
}

MioError Session::receive_block_header(std::uint32_t &length) {
    length = 0;
    if (const auto r = ready_for_exchange(); r != MIO_OK) {
        return r;
    }
    if (out_open_ || in_block_) {
        return MIO_ERR_STATE;
    }
    start_reply_if_idle();
    for (;;) {
        const auto header = parse_block_header(std::span(buffer_).subspan(begin_, end_ - begin_));
        switch (header.state) {
        case BlockHeader::State::complete:
            begin_ += header.size;
            in_block_ = true;
            block_left_ = header.length;
            length = header.length;
            return MIO_OK;
        case BlockHeader::State::invalid:
            return MIO_ERR_PROTOCOL;  // the reply stays for MioReceive
        case BlockHeader::State::incomplete:
            break;
        }
        if (reply_ended_) {
            settle();
            return MIO_ERR_PROTOCOL;
        }
        if (const auto r = read_into_buffer(); r != MIO_OK) {
            return r;
        }
    }
}

MioError Session::receive_block_data(std::span<std::byte> into, std::size_t &placed, bool &end) {
    placed = 0;
    end = false;
    if (const auto r = ready_for_exchange(); r != MIO_OK) {
        return r;
    }
    if (!in_block_) {
        return MIO_ERR_STATE;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), block_left_));
    std::size_t done = take_buffered(into.first(want));
    while (done < want) {
        if (reply_ended_) {
            // The message ended before the announced length.
            in_block_ = false;
            in_reply_ = false;
            begin_ = end_ = 0;
            return MIO_ERR_PROTOCOL;
        }
        // Asking for the rest of the block and its line feed at once saves
        // the simulator a round trip per call.
        const auto expect = static_cast<std::size_t>(std::min<std::uint64_t>(block_left_ - done + 1, kMaxTransfer + 1));
        std::size_t got = 0;
        if (const auto r = read_transfer(into.subspan(done, want - done), expect, got); r != MIO_OK) {
            return r;
        }
        done += got;
    }
    block_left_ -= done;
    if (block_left_ == 0) {
        if (const auto r = finish_block(); r != MIO_OK) {
            return r;
        }
        end = true;
    }
    placed = done;
    return MIO_OK;
}

MioError Session::ready_for_exchange() {
    if (gone_) {
        return MIO_ERR_DISCONNECTED;
    }
    if (needs_clear_) {
        const auto r = channel_->clear();
        if (r != MIO_OK) {
            if (r == MIO_ERR_DISCONNECTED) {
                gone_ = true;
            }
            return r;
        }
        needs_clear_ = false;
    }
    return MIO_OK;
}

// The exchange broke off somewhere in the middle: forget it, and make the
// instrument forget it too before the next one.
MioError Session::channel_failed(MioError e) {
    if (e == MIO_ERR_DISCONNECTED) {
        gone_ = true;
    } else {
        needs_clear_ = true;
    }
    in_reply_ = false;
    reply_ended_ = false;
    in_block_ = false;
    block_left_ = 0;
    out_open_ = false;
    begin_ = end_ = 0;
    return e;
}

MioError Session::read_transfer(std::span<std::byte> into, std::size_t expect, std::size_t &got) {
    got = 0;
    into = into.first(std::min(into.size(), kMaxTransfer));
    // Up to one byte beyond the largest transfer: the channel must be able
    // to tell that more follows.
    expect = std::clamp(expect, into.size(), kMaxTransfer + 1);
    InTransfer transfer;
    if (const auto r = channel_->read(into, expect, transfer); r != MIO_OK) {
        return channel_failed(r);
    }
    if (transfer.size > into.size() || (transfer.size == 0 && !transfer.end)) {
        return channel_failed(MIO_ERR_PROTOCOL);  // no progress, or more than asked for
    }
    reply_ended_ = transfer.end;
    got = transfer.size;
    return MIO_OK;
}

// One more transfer appended to the buffered bytes.
MioError Session::read_into_buffer() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() < end_ + kBufferRead) {
        buffer_.resize(end_ + kBufferRead);
    }
    std::size_t got = 0;
    if (const auto r = read_transfer(std::span(buffer_).subspan(end_, kBufferRead), kBufferRead, got); r != MIO_OK) {
        return r;
    }
    end_ += got;
    return MIO_OK;
}

MioError Session::drop_rest_of_reply() {
    in_block_ = false;
    if (!in_reply_) {
        return MIO_OK;
    }
    begin_ = end_ = 0;
    while (!reply_ended_) {
        if (const auto r = read_into_buffer(); r != MIO_OK) {
            return r;
        }
        begin_ = end_ = 0;
    }
    in_reply_ = false;
    return MIO_OK;
}

// All announced bytes are delivered: read the block's message to its end
// (its line feed) so that the next exchange starts clean.
MioError Session::finish_block() {
    in_block_ = false;
    begin_ = end_ = 0;
    std::size_t dropped = 0;
    while (!reply_ended_) {
        if (const auto r = read_into_buffer(); r != MIO_OK) {
            return r;
        }
        dropped += end_;
        begin_ = end_ = 0;
        if (dropped > kMaxBlockTrailer) {
            return channel_failed(MIO_ERR_PROTOCOL);
        }
    }
    in_reply_ = false;
    return MIO_OK;
}

void Session::start_reply_if_idle() {
    if (!in_reply_) {
        in_reply_ = true;
        reply_ended_ = false;
        begin_ = end_ = 0;
    }
}

std::size_t Session::take_buffered(std::span<std::byte> into) {
    const auto n = std::min(into.size(), end_ - begin_);
    if (n > 0) {
        std::memcpy(into.data(), buffer_.data() + begin_, n);
        begin_ += n;
    }
    return n;
}

void Session::settle() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (reply_ended_) {
            in_reply_ = false;
        }
    }
}

}  // namespace meterio
