// One open connection: message assembly, replies read across in-transfers,
// definite-length blocks, time-outs and the last status.
#pragma once

#include "meterio/block_header.h"
#include "meterio/transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace meterio {

class Session {
public:
    explicit Session(std::unique_ptr<Channel> channel);

    // units of MIO_TIMEOUT_UNIT_MS, 1 or more.
    MioError set_timeout(std::int32_t units);

    // A whole message; refused while a message of pieces is unfinished.
    MioError send_message(std::span<const std::byte> message);
    // One piece (not empty) of a message; end marks the last.
    MioError send_piece(std::span<const std::byte> piece, bool end);

    // The next bytes of the current reply, at most into.size() (not empty).
    MioError receive(std::span<std::byte> into, std::size_t &placed);

    MioError receive_block_header(std::uint32_t &length);
    MioError receive_block_data(std::span<std::byte> into, std::size_t &placed, bool &end);

    // Status of the last call on this connection; read from any thread.
    MioError last_error() const { return last_error_.load(std::memory_order_relaxed); }
    void set_last_error(MioError e) { last_error_.store(e, std::memory_order_relaxed); }

    // One call at a time: a thread claims the connection for the length of
    // a call, and a second thread's call is refused instead of racing the
    // first over the connection's state. The acquire/release pair hands
    // that state from one call to the next, whichever thread makes it.
    bool try_claim() { return !busy_.exchange(true, std::memory_order_acquire); }
    void release_claim() { busy_.store(false, std::memory_order_release); }

private:
    MioError ready_for_exchange();
    MioError channel_failed(MioError e);
    MioError read_transfer(std::span<std::byte> into, std::size_t expect, std::size_t &got);
    MioError read_into_buffer();
    MioError drop_rest_of_reply();
    MioError finish_block();
    void start_reply_if_idle();
    std::size_t take_buffered(std::span<std::byte> into);
    void settle();

    std::unique_ptr<Channel> channel_;

    // Reply bytes received but not delivered yet: buffer_[begin_, end_).
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool in_reply_ = false;     // a reply has been started and not all delivered
    bool reply_ended_ = false;  // the instrument marked the current reply's end
    bool in_block_ = false;
    std::uint64_t block_left_ = 0;

    bool out_open_ = false;     // pieces sent, last piece still to come
    bool needs_clear_ = false;  // an exchange broke off; clear before the next
    bool gone_ = false;         // the instrument went away

    std::atomic<MioError> last_error_{MIO_OK};
    std::atomic<bool> busy_{false};
};

}  // namespace meterio
