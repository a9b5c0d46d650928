// ONC RPC version 2 messages (RFC 5531): the call header a server reads and
// the replies it sends; the calls a client sends (AUTH_NONE) and the replies
// it reads. A server reads credentials and ignores them (AUTH_NONE and
// AUTH_SYS are both fine for a simulated instrument); the verifier of every
// reply it sends is AUTH_NONE.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oncrpc/xdr.h"

namespace oncrpc {

inline constexpr std::uint32_t kRpcVersion = 2;
inline constexpr std::size_t kMaxAuthBody = 400;  // RFC 5531: opaque_auth body<400>

enum class MessageType : std::uint32_t { Call = 0, Reply = 1 };
enum class ReplyStat : std::uint32_t { Accepted = 0, Denied = 1 };
enum class AcceptStat : std::uint32_t {
    Success = 0,
    ProgUnavail = 1,
    ProgMismatch = 2,
    ProcUnavail = 3,
    GarbageArgs = 4,
    SystemErr = 5,
};
enum class RejectStat : std::uint32_t { RpcMismatch = 0, AuthError = 1 };
enum class AuthFlavor : std::uint32_t { None = 0, Sys = 1 };

struct Call {
    std::uint32_t xid = 0;
    std::uint32_t rpc_version = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
    std::span<const std::uint8_t> args;  // within the record given to parse_call
};

// nullopt when the record is no call or its header cannot be read: there
// is nothing to answer (not even the xid is sure).
std::optional<Call> parse_call(std::span<const std::uint8_t> record);

// Replies. `results` is the procedure's encoded result.
std::vector<std::uint8_t> success_reply(std::uint32_t xid, std::span<const std::uint8_t> results = {});
std::vector<std::uint8_t> error_reply(std::uint32_t xid, AcceptStat stat);  // not for ProgMismatch
std::vector<std::uint8_t> prog_mismatch_reply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
std::vector<std::uint8_t> rpc_mismatch_reply(std::uint32_t xid);

// A call with AUTH_NONE credentials and verifier.
std::vector<std::uint8_t> encode_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                                      std::uint32_t procedure, std::span<const std::uint8_t> args);

// A reply as a client reads it. The verifier is read and ignored.
struct Reply {
    std::uint32_t xid = 0;
    ReplyStat stat = ReplyStat::Accepted;
    AcceptStat accept = AcceptStat::Success;      // when accepted
    RejectStat reject = RejectStat::RpcMismatch;  // when denied
    std::uint32_t low = 0, high = 0;              // PROG_MISMATCH, RPC_MISMATCH: the versions served
    std::uint32_t auth = 0;                       // AUTH_ERROR: the auth_stat
    std::span<const std::uint8_t> results;        // accepted with success: within the record given
};

// nullopt when the record is no reply, a status is none of RFC 5531's, or
// it ends early. Whether the xid is the one expected is the caller's to check.
std::optional<Reply> parse_reply(std::span<const std::uint8_t> record);

// A reply's result when it was accepted with success; nullopt otherwise or
// for another xid.
std::optional<std::vector<std::uint8_t>> parse_success_reply(std::span<const std::uint8_t> record, std::uint32_t xid);

}  // namespace oncrpc
