/*
 * Turns one portmapper call record into its reply record, with no I/O and no change to the table
 * fixed at construction. The header is checked in order (RPC version, program, program version);
 * then the procedure reads its arguments and fills the result that the success reply at the end
 * carries.
 */
#include "sim/lan/portmapper.h"

#include "oncrpc/rpc_message.h"
#include "oncrpc/xdr.h"

namespace sim::lan {

namespace {

// Fields are read unchecked in the order encode_mapping writes them; the one done() at the end
// decides whether they count.
std::optional<Mapping> read_mapping(oncrpc::XdrReader &in) {
    Mapping m;
    m.program = in.u32();
    m.version = in.u32();
    m.protocol = in.u32();
    m.port = in.u32();
    if (!in.done()) return std::nullopt;
    return m;
}

}  // namespace

std::vector<std::uint8_t> encode_mapping(const Mapping &mapping) {
    return oncrpc::XdrWriter().u32(mapping.program).u32(mapping.version).u32(mapping.protocol).u32(mapping.port).take();
}

std::optional<std::vector<std::uint8_t>> Portmapper::answer(std::span<const std::uint8_t> record) const {
    using oncrpc::AcceptStat;
    auto call = oncrpc::parse_call(record);
    if (!call) return std::nullopt;
    if (call->rpc_version != oncrpc::kRpcVersion) return oncrpc::rpc_mismatch_reply(call->xid);
    if (call->program != kPortmapProgram) return oncrpc::error_reply(call->xid, AcceptStat::ProgUnavail);
    if (call->version != kPortmapVersion)
        return oncrpc::prog_mismatch_reply(call->xid, kPortmapVersion, kPortmapVersion);

    oncrpc::XdrReader in(call->args);
    oncrpc::XdrWriter out;
    switch (static_cast<PortmapProc>(call->procedure)) {
    case PortmapProc::Null:
        if (!in.done()) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
        break;
    case PortmapProc::Set:
    case PortmapProc::Unset:
        if (!read_mapping(in)) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
        out.boolean(false);
        break;
    case PortmapProc::GetPort: {
        auto wanted = read_mapping(in);
        if (!wanted) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
        std::uint32_t port = 0;
        // The port in the request is ignored. No match leaves port 0, which means not registered;
        // of several matches the last wins.
        for (const auto &m : mappings_) {
            if (m.program == wanted->program && m.version == wanted->version && m.protocol == wanted->protocol)
                port = m.port;
        }
        out.u32(port);
        break;
    }
    case PortmapProc::Dump:
        if (!in.done()) return oncrpc::error_reply(call->xid, AcceptStat::GarbageArgs);
        // A chain: true before each entry, false after the last. Two mappings take 2 * (4 + 16) +
        // 4 = 44 bytes, an empty table just the false.
        for (const auto &m : mappings_) out.boolean(true).raw(encode_mapping(m));
        out.boolean(false);
        break;
    default:
        // CALLIT too: an instrument forwards no calls.
        return oncrpc::error_reply(call->xid, AcceptStat::ProcUnavail);
    }
    return oncrpc::success_reply(call->xid, out.bytes());
}

}  // namespace sim::lan
