// Arbitrary messages, one after another, to the simulated instrument: its
// SCPI parser on its own and the whole model (commands, compound headers,
// blocks, flash, file storage, error queue, faults on read-backs).
//
// Input: one byte choosing faults and start-up state, then messages
// separated by the byte 0x1E (a message may hold several program messages
// ended by line feeds, and block data of any bytes but 0x1E).
//
// Checked besides the sanitizers: the parser always advances and its views
// stay inside the message; a reply ends with the response terminator
// (unless the fault cuts it); the error queue stays bounded and each entry
// reads back as "<number>,\"<text>\""; flash and storage stay within their
// sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/error_queue.h"
#include "sim/instrument.h"
#include "sim/scpi_parser.h"
#include "sim/storage.h"

namespace {

constexpr std::size_t kFlashSize = 64 * 1024;
constexpr std::uint64_t kStorageSize = 256 * 1024;
constexpr std::uint8_t kSeparator = 0x1E;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool Inside(std::span<const std::uint8_t> message, std::string_view view)
{
    if (view.empty()) {
        return true;
    }
    const auto *begin = reinterpret_cast<const char *>(message.data());
    return view.data() >= begin && view.data() + view.size() <= begin + message.size();
}

bool Inside(std::span<const std::uint8_t> message, std::span<const std::uint8_t> part)
{
    return part.empty() ||
           (part.data() >= message.data() && part.data() + part.size() <= message.data() + message.size());
}

// The parser alone: every unit and parameter lies inside the message and
// each call moves on, so a message of n bytes gives at most n + 1 results.
void Parse(std::span<const std::uint8_t> message)
{
    sim::scpi::MessageParser parser(message);
    for (std::size_t calls = 0;; ++calls) {
        Check(calls <= message.size() + 1);
        sim::scpi::Unit unit;
        sim::scpi::ParseError error;
        const auto status = parser.next(unit, error);
        if (status == sim::scpi::MessageParser::Status::End) {
            return;
        }
        if (status == sim::scpi::MessageParser::Status::Error) {
            Check(error.code <= -100 && error.code > -200);
            continue;
        }
        Check(Inside(message, unit.header.text));
        Check(!unit.header.keywords.empty());
        for (const auto keyword : unit.header.keywords) {
            Check(Inside(message, keyword) && !keyword.empty() && keyword.size() <= 12);
        }
        for (const auto &param : unit.params) {
            Check(Inside(message, param.text));
            Check(Inside(message, param.block));
            int code = 0;
            // Conversions of any parameter give a value or a SCPI error.
            if (!sim::scpi::to_integer(param, INT64_MIN, INT64_MAX, code)) {
                Check(code == -104 || code == -222);
            }
            code = 0;
            if (!sim::scpi::to_integer(param, 0, UINT32_MAX, code)) {
                Check(code == -104 || code == -222);
            }
            code = 0;
            if (!sim::scpi::to_boolean(param, code)) {
                Check(code == -104 || code == -222 || code == -224);
            }
        }
    }
}

bool EndsWith(const std::vector<std::uint8_t> &bytes, std::string_view end)
{
    return bytes.size() >= end.size() &&
           std::string_view(reinterpret_cast<const char *>(bytes.data()) + bytes.size() - end.size(), end.size()) ==
               end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    sim::InstrumentConfig config;
    config.flash_size = kFlashSize;
    config.storage_size = kStorageSize;
    config.update_mode = (choice & 0x01) == 0;
    config.reboot_to_update_mode = (choice & 0x02) != 0;
    config.flash_write_offset = (choice & 0x04) != 0 ? 0x8000 : 0xFFF0;
    sim::Instrument instrument(config, sim::make_memory_storage());
    auto &faults = instrument.faults();
    faults.carriage_return = (choice & 0x08) != 0;
    if ((choice & 0x10) != 0) {
        faults.corrupt_byte = choice % 7;
        faults.extra_bytes = choice % 5;
    }
    if ((choice & 0x20) != 0) {
        faults.announce_delta = (choice & 0x40) != 0 ? -3 : 2;
    }
    if ((choice & 0x80) != 0) {
        faults.break_after = choice % 11;
    }

    const std::span<const std::uint8_t> input(data + 1, size - 1);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = start;
        while (end < input.size() && input[end] != kSeparator) {
            ++end;
        }
        const auto message = input.subspan(start, end - start);
        start = end + 1;

        Parse(message);
        const sim::Outcome outcome = instrument.execute(message);
        if (!outcome.reply.empty() && !outcome.cut_at) {
            Check(EndsWith(outcome.reply, faults.carriage_return ? "\r\n" : "\n"));
        }
        if (outcome.cut_at) {
            Check(*outcome.cut_at <= outcome.reply.size());
        }
        if (outcome.reboot) {
            instrument.reboot();
        }
        Check(instrument.flash().size() == kFlashSize);
        std::uint64_t stored = 0;
        for (const auto &file : instrument.storage().list()) {
            Check(sim::canonical_storage_name(file.name) == file.name);
            stored += file.size;
        }
        Check(stored <= kStorageSize);
    }

    // Every queued error reads back as a well-formed entry, and the queue
    // empties within its bound.
    instrument.execute(std::string_view(":COMMunicate:HEADer 0;:STATus:QMESsage 1"));
    for (std::size_t entries = 0;; ++entries) {
        Check(entries <= sim::ErrorQueue::kCapacity + 1);
        sim::Outcome reply = instrument.execute(std::string_view("STATUS:ERROR?"));
        std::string text(reply.reply.begin(), reply.reply.end());
        Check(text.size() >= 4 && text.back() == '\n');
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        const std::size_t comma = text.find(',');
        Check(comma != std::string::npos && comma > 0 && text[comma + 1] == '"' && text.back() == '"');
        const std::string number = text.substr(0, comma);
        Check(number.find_first_not_of("-0123456789") == std::string::npos);
        if (number == "0" || number == "1") {
            break;  // empty (1: empty in normal mode)
        }
    }
    return 0;
}
