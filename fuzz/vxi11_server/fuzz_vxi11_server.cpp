// Arbitrary bytes as the TCP stream of hosts on the LAN instrument's RPC
// ports: record marking joins them into records (with a small cap), and
// each record is a call to the VXI-11 core (on one of four channels), its
// abort channel or the portmapper, by the program it names. Time moves on
// by each record's first byte, so waits run out and locks move.
//
// Checked besides the sanitizers: every reply is an RPC reply to the call's
// xid; waiting calls end by poll() and no channel has two; closing channels
// leaves no link behind. The same bytes as the raw SCPI socket's stream:
// every message it gives is within its limit and every byte is taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "oncrpc/rpc_message.h"
#include "oncrpc/rpc_record.h"
#include "oncrpc/xdr.h"
#include "sim/instrument.h"
#include "sim/lan/portmapper.h"
#include "sim/lan/scpi_stream.h"
#include "sim/lan/vxi11_core.h"
#include "sim/storage.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckReply(std::span<const std::uint8_t> reply, std::uint32_t xid)
{
    oncrpc::XdrReader in(reply);
    Check(in.u32() == xid);
    Check(in.u32() == static_cast<std::uint32_t>(oncrpc::MessageType::Reply));
    Check(in.ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    sim::InstrumentConfig config;
    config.flash_size = 4096;
    config.storage_size = 64 * 1024;
    sim::Instrument instrument(config, sim::make_memory_storage());
    sim::lan::Vxi11Config core_config;
    core_config.max_recv_size = (data[0] & 1) ? 4096 : 1024;
    core_config.max_message = 8192;
    core_config.max_read = 2048;
    if (data[0] & 2)
        core_config.rpc_error = sim::lan::RpcErrorFault{3, sim::lan::DeviceError::Locked};
    sim::lan::Vxi11Core core(instrument, core_config);
    sim::lan::Portmapper portmapper({{sim::lan::kCoreProgram, 1, sim::lan::kIpProtoTcp, 1234}});

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    oncrpc::RecordReader reader(16 * 1024);
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    while (!stream.empty()) {
        std::size_t used = 0;
        auto status = reader.feed(stream, used);
        Check(used <= stream.size());
        stream = stream.subspan(used);
        if (status == oncrpc::RecordReader::Status::TooLong)
            break;
        if (status != oncrpc::RecordReader::Status::Record)
            continue;
        auto record = reader.take_record();
        auto call = oncrpc::parse_call(record);
        if (!record.empty())
            now += std::chrono::milliseconds(record[0] * 10);
        if (!call)
            continue;
        if (call->program == sim::lan::kAbortProgram) {
            if (auto reply = core.abort_call(record))
                CheckReply(*reply, call->xid);
        } else if (call->program == sim::lan::kPortmapProgram) {
            if (auto reply = portmapper.answer(record))
                CheckReply(*reply, call->xid);
        } else {
            const int channel = static_cast<int>(call->xid & 3);
            const bool was_waiting = core.waiting(channel);
            auto answer = core.call(channel, record, now);
            if (was_waiting)
                Check(!answer);
            if (answer && answer->reply)
                CheckReply(*answer->reply, call->xid);
        }
        for (const auto &answer : core.poll(now)) {
            Check(answer.channel >= 0 && answer.channel < 4);
            Check(!core.waiting(answer.channel));
        }
    }
    constexpr std::size_t kMaxMessage = 64;
    sim::lan::ScpiStream scpi(kMaxMessage);
    for (std::span<const std::uint8_t> rest(data + 1, size - 1); !rest.empty();) {
        std::size_t used = 0;
        auto status = scpi.feed(rest, used);
        Check(used <= rest.size() && (used > 0 || status != sim::lan::ScpiStream::Status::NeedMore));
        rest = rest.subspan(used);
        if (status == sim::lan::ScpiStream::Status::Message)
            Check(scpi.take_message().size() <= kMaxMessage);
    }
    for (int channel = 0; channel < 4; ++channel)
        core.channel_closed(channel);
    Check(core.links() == 0);
    Check(!core.next_wake());
    return 0;
}
