/*
 * Pairs a command with the status query that tells how the instrument took it, and turns a failure
 * of either into a reported message and a result code. PrepareTransfer, RunCommand and
 * CheckDataStatus each pass a fresh buffer to QueryErrorStatus, judge the number it returns and
 * quote the text it left there. QueryErrorStatus reports nothing to the user itself; that is left
 * to its callers.
 */
#include "romfeed/command_channel.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "link/meterio.h"
#include "romfeed/commands.h"
#include "romfeed/progress.h"
#include "romfeed/reply_text.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {
namespace {

void WriteFailureLine(std::span<char> reply, std::int32_t code, const char *what)
{
    if (reply.empty()) {
        return;
    }
    // A line too long for the buffer is cut and still ends in a zero; code -3 gives "-3;MioSend
    // Error" and a newline.
    std::snprintf(reply.data(), reply.size(), "%d;%s\n", static_cast<int>(code), what);
}

}  // namespace

std::int32_t QueryErrorStatus(std::int32_t id, std::span<char> reply)
{
    std::fill(reply.begin(), reply.end(), '\0');
    if (MioSend(id, kStatusQuery) != MIO_OK) {
        const std::int32_t code = MioGetLastError(id);
        WriteFailureLine(reply, code, "MioSend Error");
        return code;
    }
    // One byte is kept back so that a reply filling the buffer stays text.
    const auto room = static_cast<std::int32_t>(reply.empty() ? 0 : reply.size() - 1);
    std::int32_t received = 0;
    if (MioReceive(id, reply.data(), room, &received) != MIO_OK) {
        const std::int32_t code = MioGetLastError(id);
        // A failed receive may have placed part of a reply; without this, its bytes could remain
        // behind the failure line.
        std::fill(reply.begin(), reply.end(), '\0');
        WriteFailureLine(reply, code, "MioReceive Error");
        return code;
    }
    // The count comes from the link, so it is held to the buffer: with 512 bytes, room is 511 and
    // a count of 600 is taken as 511.
    return ReadStatusReply(reply, static_cast<std::size_t>(std::clamp(received, 0, room)));
}

std::string_view ReplyOf(const ReplyBuffer &reply)
{
    return ReplyText(reply);
}

std::int32_t PrepareTransfer(std::int32_t id, pf_window *window)
{
    if (MioSend(id, kPrepareCommand) != MIO_OK) {
        ShowError(kMsgPrepareSend, {kPrepareCommand, MioGetLastError(id)});
        return -1;
    }
    ReplyBuffer reply{};
    if (QueryErrorStatus(id, reply) != 0) {
        ShowError(kMsgPrepareStatus, {kPrepareCommand, ReplyOf(reply)});
        return -2;
    }
    SendProgress(window, PROGRESS_PREPARE, 50);
    return 0;
}

std::int32_t RunCommand(std::int32_t id, std::string_view command, std::int32_t sendFailure, std::int32_t statusFailure)
{
    // A string_view need not end in a zero, but MioSend is given a plain C string.
    const std::string text(command);
    if (MioSend(id, text.c_str()) != MIO_OK) {
        ShowError(kMsgCommandSend, {command, MioGetLastError(id)});
        return sendFailure;
    }
    ReplyBuffer reply{};
    if (QueryErrorStatus(id, reply) != 0) {
        ShowError(kMsgCommandStatus, {command, ReplyOf(reply)});
        return statusFailure;
    }
    return 0;
}

std::int32_t CheckDataStatus(std::int32_t id)
{
    ReplyBuffer reply{};
    // Stricter than RunCommand: a reply whose number is 0 but whose text differs fails here.
    if (QueryErrorStatus(id, reply) != 0 || ReplyOf(reply) != kNoErrorReply) {
        ShowError(kMsgDataStatus, {ReplyOf(reply)});
        return -11;
    }
    return 0;
}

}  // namespace romfeed
