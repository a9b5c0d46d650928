/*
 * Builds and parses ONC RPC messages for both ends of a connection. A server takes a call apart
 * with parse_call and answers with one of the reply builders, handing back the call's xid; a
 * client sends encode_call's bytes and reads the answer with parse_reply or parse_success_reply.
 * Parsed arguments and results are views into the record, so the record must outlive them, except
 * for parse_success_reply, which copies.
 */
#include "oncrpc/rpc_message.h"

namespace oncrpc {

namespace {

XdrWriter reply_head(std::uint32_t xid, ReplyStat stat)
{
    XdrWriter out;
    out.u32(xid).u32(static_cast<std::uint32_t>(MessageType::Reply)).u32(static_cast<std::uint32_t>(stat));
    return out;
}

XdrWriter accepted_head(std::uint32_t xid, AcceptStat stat)
{
    // An accepted reply has a verifier between the reply status and the accept status: flavor None
    // and a body length of 0, 8 bytes in total.
    XdrWriter out = reply_head(xid, ReplyStat::Accepted);
    out.u32(static_cast<std::uint32_t>(AuthFlavor::None)).u32(0);  // verifier
    out.u32(static_cast<std::uint32_t>(stat));
    return out;
}

}  // namespace

std::optional<Call> parse_call(std::span<const std::uint8_t> record)
{
    XdrReader in(record);
    Call call;
    call.xid = in.u32();
    if (in.u32() != static_cast<std::uint32_t>(MessageType::Call) || !in.ok())
        return std::nullopt;
    // A version other than kRpcVersion still parses; the caller has to compare it and can answer
    // with rpc_mismatch_reply.
    call.rpc_version = in.u32();
    call.program = in.u32();
    call.version = in.u32();
    call.procedure = in.u32();
    for (int i = 0; i < 2; ++i) {  // credentials, verifier
        // The flavor and body are dropped, but must be read so that args starts at the right byte.
        // A body over 400 bytes makes the call unreadable.
        in.u32();
        in.opaque(kMaxAuthBody);
    }
    if (!in.ok())
        return std::nullopt;
    call.args = in.rest();
    return call;
}

std::vector<std::uint8_t> success_reply(std::uint32_t xid, std::span<const std::uint8_t> results)
{
    return accepted_head(xid, AcceptStat::Success).raw(results).take();
}

std::vector<std::uint8_t> error_reply(std::uint32_t xid, AcceptStat stat)
{
    return accepted_head(xid, stat).take();
}

std::vector<std::uint8_t> prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high)
{
    return accepted_head(xid, AcceptStat::ProgMismatch).u32(low).u32(high).take();
}

std::vector<std::uint8_t> rpc_mismatch_reply(std::uint32_t xid)
{
    return reply_head(xid, ReplyStat::Denied)
        .u32(static_cast<std::uint32_t>(RejectStat::RpcMismatch))
        .u32(kRpcVersion)
        .u32(kRpcVersion)
        .take();
}

std::vector<std::uint8_t> encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                                      std::uint32_t procedure, std::span<const std::uint8_t> args)
{
    XdrWriter out;
    out.u32(xid).u32(static_cast<std::uint32_t>(MessageType::Call)).u32(kRpcVersion);
    out.u32(program).u32(version).u32(procedure);
    out.u32(static_cast<std::uint32_t>(AuthFlavor::None)).u32(0);
    out.u32(static_cast<std::uint32_t>(AuthFlavor::None)).u32(0);
    return out.raw(args).take();
}

std::optional<Reply> parse_reply(std::span<const std::uint8_t> record)
{
    XdrReader in(record);
    Reply reply;
    reply.xid = in.u32();
    if (in.u32() != static_cast<std::uint32_t>(MessageType::Reply) || !in.ok())
        return std::nullopt;
    const std::uint32_t stat = in.u32();
    if (stat == static_cast<std::uint32_t>(ReplyStat::Denied)) {
        reply.stat = ReplyStat::Denied;
        const std::uint32_t reject = in.u32();
        if (reject == static_cast<std::uint32_t>(RejectStat::RpcMismatch)) {
            // low and high are filled in for a version mismatch, auth for an authentication error;
            // what does not apply keeps its default of 0.
            reply.reject = RejectStat::RpcMismatch;
            reply.low = in.u32();
            reply.high = in.u32();
        } else if (reject == static_cast<std::uint32_t>(RejectStat::AuthError)) {
            reply.reject = RejectStat::AuthError;
            reply.auth = in.u32();
        } else {
            return std::nullopt;
        }
        if (!in.ok())
            return std::nullopt;
        return reply;
    }
    if (stat != static_cast<std::uint32_t>(ReplyStat::Accepted))
        return std::nullopt;
    in.u32();  // verifier
    in.opaque(kMaxAuthBody);
    const std::uint32_t accept = in.u32();
    // The range is tested before the cast, so reply.accept holds a named value: 5 (SystemErr)
    // passes, 6 gives nullopt.
    if (!in.ok() || accept > static_cast<std::uint32_t>(AcceptStat::SystemErr))
        return std::nullopt;
    reply.accept = static_cast<AcceptStat>(accept);
    if (reply.accept == AcceptStat::ProgMismatch) {
        reply.low = in.u32();
        reply.high = in.u32();
        if (!in.ok())
            return std::nullopt;
    } else if (reply.accept == AcceptStat::Success) {
        // For the remaining error statuses results stays empty, and bytes after the status are not
        // looked at.
        reply.results = in.rest();
    }
    return reply;
}

std::optional<std::vector<std::uint8_t>> parse_success_reply(std::span<const std::uint8_t> record, std::uint32_t xid)
{
    auto reply = parse_reply(record);
    // The xid is compared so that an answer to another call is not taken for this one's.
    if (!reply || reply->xid != xid || reply->stat != ReplyStat::Accepted || reply->accept != AcceptStat::Success)
        return std::nullopt;
    return std::vector<std::uint8_t>(reply->results.begin(), reply->results.end());
}

}  // namespace oncrpc
