#include "plan.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

namespace campaign {
namespace {

struct Command {
    std::string header;  // as instrument-sim's fault options name it
    std::uint64_t arrivals;
    // No later step would notice the command silently swallowed (a status
    // query after it reads "no error"): FlashWrite has no read-back, and
    // downloadFileEx reads back before it rotates the stored files. Such a
    // loss is beyond what the exports can see, so these are not refused.
    bool loss_unseen = false;
};

// Every command the export sends, with how often it arrives.
std::vector<Command> Commands(const RunPlan &plan, std::uint64_t blocks)
{
    const std::vector<Command> prepare{{"*CLS", 1},
                                       {":COMMunicate:HEADer", 1},
                                       {":COMMunicate:VERBose", 1},
                                       {":STATus:QENable", 1},
                                       {":STATus:QMESsage", 1},
                                       {"*SRE", 1}};
    std::vector<Command> commands;
    switch (plan.which) {
    case Export::DownloadFile:
        commands = prepare;
        commands.insert(commands.end(), {{"STATUS:ERROR?", 2 * blocks + 2},
                                         {":FLASHROM:DIRECTWRITE:OFFSET", blocks},
                                         {":FLASHROM:DIRECTWRITE:EXECUTE", blocks},
                                         {":DUMPENABLE", 1},
                                         {":DUMPBIN?", 1}});
        break;
    case Export::DownloadFileEx:
        commands = prepare;
        commands.insert(commands.end(), {{"STATUS:ERROR?", 9},
                                         {":FILE:WRITe:NAME", 1},
                                         {":FILE:WRITe:EXECUTE", 1},
                                         {":FILE:READ:NAME", 1},
                                         {":FILE:READ:EXECute?", 1},
                                         {":FILE:MODE", 1, true},
                                         {":FILE:DELETE", 1, true},
                                         {":FILE:RENAME", 2, true},
                                         {":FILE:COPY", 1, true}});
        break;
    case Export::DownloadFpgaFile:
        commands = prepare;
        commands.insert(commands.end(), {{"STATUS:ERROR?", 4},
                                         {":FILE:WRITe:NAME", 1},
                                         {":FILE:WRITe:EXECUTE", 1},
                                         {":FILE:READ:NAME", 1},
                                         {":FILE:READ:EXECute?", 1}});
        break;
    case Export::FlashWrite:
        commands = {{"STATUS:ERROR?", 2}, {":FLASh:WRITe:NAME", 1}, {":FLASh:WRITe:EXECute", 1, true}};
        break;
    }
    return commands;
}

// "CMD" (every arrival), "CMD@N" or "CMD@N+".
std::string Trigger(Random &random, const Command &command)
{
    const auto form = random.Between(0, 3);
    if (form == 0) {
        return command.header;
    }
    const std::string at = command.header + "@" + std::to_string(random.Between(1, command.arrivals));
    return form == 1 ? at + "+" : at;
}

std::vector<std::uint8_t> Bytes(Random &random, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (auto &byte : bytes) {
        byte = static_cast<std::uint8_t>(random.Next() >> 56);
    }
    return bytes;
}

std::size_t FileSize(Random &random, Export)
{
    const auto band = random.Between(0, 3);
    if (band == 0) {
        return random.Between(1, 2048);
    }
    if (band == 3) {
        return random.Between(150000, 400000);  // several pieces of 131072
    }
    return random.Between(2049, 150000);
}

}  // namespace

const char *Name(Export which)
{
    switch (which) {
    case Export::DownloadFile:
        return "downloadFile";
    case Export::DownloadFileEx:
        return "downloadFileEx";
    case Export::DownloadFpgaFile:
        return "downloadFPGAFile";
    case Export::FlashWrite:
        return "FlashWrite";
    }
    return "?";
}

const char *Name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::None:
        return "none";
    case FaultKind::BreakAt:
        return "break-at";
    case FaultKind::BreakReadBack:
        return "break-readback";
    case FaultKind::Refuse:
        return "refuse";
    case FaultKind::ErrorAt:
        return "error-at";
    case FaultKind::Corrupt:
        return "corrupt-readback";
    case FaultKind::Announce:
        return "readback-announce";
    case FaultKind::Extra:
        return "readback-extra";
    case FaultKind::Delay:
        return "reply-delay";
    case FaultKind::DelayTimeOut:
        return "reply-delay-timeout";
    case FaultKind::LineEnds:
        return "crlf";
    case FaultKind::Pacing:
        return "pacing";
    case FaultKind::HangUp:
        return "hangup-after";
    case FaultKind::Kill:
        return "kill";
    }
    return "?";
}

std::uint64_t DrawTransfer(Random &random, RunPlan &plan, SizeDrawer size_of)
{
    plan.which = static_cast<Export>(random.Between(0, 3));
    plan.file = Bytes(random, size_of(random, plan.which));
    const std::uint64_t size = plan.file.size();
    std::uint64_t blocks = 1;
    switch (plan.which) {
    case Export::DownloadFile: {
        plan.address = static_cast<std::uint32_t>(random.Between(1, plan.flash_size - size));
        // From one block for the whole file to about a hundred.
        const std::uint64_t smallest = std::max<std::uint64_t>(1, (size + 99) / 100);
        plan.write_size = static_cast<std::uint32_t>(random.Chance(25) ? size : random.Between(smallest, size));
        blocks = (size + plan.write_size - 1) / plan.write_size;
        break;
    }
    case Export::DownloadFileEx:
        plan.previous = Bytes(random, random.Between(1, 5000));
        plan.older = Bytes(random, random.Between(1, 5000));
        break;
    case Export::DownloadFpgaFile:
        break;
    case Export::FlashWrite:
        plan.flash_write_offset = static_cast<std::uint32_t>(random.Between(0, plan.flash_size - size));
        break;
    }
    plan.options = {"--flash-write-offset", std::to_string(plan.flash_write_offset)};
    return blocks;
}

std::uint64_t Replies(const RunPlan &plan, std::uint64_t blocks)
{
    // Every query has one reply; the read-back is the reply to :DUMPBIN? or
    // :FILE:READ:EXECute?.
    std::uint64_t replies = 0;
    for (const auto &command : Commands(plan, blocks)) {
        if (command.header.ends_with('?')) {
            replies += command.arrivals;
        }
    }
    return replies;
}

RunPlan Draw(std::uint64_t seed, std::uint64_t run)
{
    Random random = Random::ForRun(seed, run);
    RunPlan plan;
    plan.seed = seed;
    plan.run = run;
    const std::uint64_t blocks = DrawTransfer(random, plan, &FileSize);
    const std::uint64_t size = plan.file.size();
    const auto commands = Commands(plan, blocks);
    const std::uint64_t replies = Replies(plan, blocks);
    const std::uint64_t frames = 4 * replies + 2 * blocks + size / 65536 + 16;
    std::chrono::milliseconds extra{0};

    plan.fault = static_cast<FaultKind>(random.Between(0, kFaultKinds - 1));
    auto add = [&](std::string option, std::string value) {
        plan.options.push_back(std::move(option));
        plan.options.push_back(std::move(value));
    };
    // Read-back bytes: the file itself (downloadFileEx and downloadFPGAFile
    // read back the stored file; FlashWrite reads nothing back).
    switch (plan.fault) {
    case FaultKind::None:
        break;
    case FaultKind::BreakAt:
        add("--break-at", Trigger(random, random.Pick(commands)));
        break;
    case FaultKind::BreakReadBack:
        add("--break-readback-after", std::to_string(random.Between(0, size)));
        break;
    case FaultKind::Refuse: {
        std::vector<Command> seen;
        std::copy_if(commands.begin(), commands.end(), std::back_inserter(seen),
                     [](const Command &command) { return !command.loss_unseen; });
        add("--refuse", Trigger(random, random.Pick(seen)));
        plan.may_time_out = true;
        break;
    }
    case FaultKind::ErrorAt: {
        // Positive numbers too, but not the link's time-out code, which a
        // message would show the same way.
        static const std::vector<int> codes{-100, -113, -200, -221, -222, -250, -256, -350, 1, 42};
        const Command &target = random.Pick(commands);
        add("--error-at", Trigger(random, target) + "=" + std::to_string(random.Pick(codes)));
        // A query that is not carried out has no reply: the host times out.
        plan.may_time_out = target.header.ends_with('?');
        break;
    }
    case FaultKind::Corrupt:
        add("--corrupt-readback", std::to_string(random.Between(0, size + 15)));
        break;
    case FaultKind::Announce: {
        const auto magnitude =
            static_cast<std::int64_t>(random.Chance(80) ? random.Between(1, 64) : random.Between(65, 1000000));
        add("--readback-announce", std::to_string(random.Chance(50) ? magnitude : -magnitude));
        break;
    }
    case FaultKind::Extra:
        add("--readback-extra", std::to_string(random.Between(1, 4096)));
        break;
    case FaultKind::Delay:
        plan.reply_delay = std::chrono::milliseconds(random.Between(1, 20));
        add("--reply-delay", std::to_string(plan.reply_delay.count()));
        extra += plan.reply_delay * static_cast<long>(replies + 1);
        break;
    case FaultKind::DelayTimeOut:
        // Well beyond it: on a busy machine the host may start waiting a
        // good while after the instrument took the query.
        plan.reply_delay = kCommandTimeOut + std::chrono::milliseconds(random.Between(1500, 3000));
        add("--reply-delay", std::to_string(plan.reply_delay.count()));
        plan.may_time_out = true;
        break;
    case FaultKind::LineEnds:
        plan.options.push_back("--crlf");
        break;
    case FaultKind::Pacing: {
        const auto latency = std::chrono::milliseconds(random.Between(0, 3));
        const std::uint64_t rate = random.Between(1u << 20, 50u << 20);
        add("--latency", std::to_string(latency.count()));
        add("--rate", std::to_string(rate));
        // Every frame both ways, and the file across the link and back.
        extra +=
            latency * static_cast<long>(frames) + std::chrono::milliseconds((3 * size + 64 * frames) * 1000 / rate);
        break;
    }
    case FaultKind::HangUp:
        add("--hangup-after", Trigger(random, random.Pick(commands)));
        break;
    case FaultKind::Kill: {
        // A link paced like a real one stretches the transfer over tens of
        // milliseconds, so that the kill falls anywhere in it: before the
        // first command, in the middle of a block, after the last reply.
        const std::uint64_t rate = random.Between(2u << 20, 16u << 20);
        add("--rate", std::to_string(rate));
        const std::uint64_t expected_us = (3 * size + 64 * frames) * 1000000 / rate;
        extra += std::chrono::milliseconds(expected_us / 1000);
        plan.kill_after = std::chrono::microseconds(random.Between(0, expected_us * 6 / 5 + 2000));
        break;
    }
    }
    // The work itself, with room for a busy machine (a sanitizer build
    // with dozens of workers on two cores).
    plan.allowance = std::chrono::milliseconds(8000) + 2 * extra;
    return plan;
}

std::string RunPlan::DescribeTransfer() const
{
    std::ostringstream out;
    out << "seed " << seed << " run " << run << ": " << Name(which) << " of " << file.size() << " bytes";
    if (which == Export::DownloadFile) {
        out << " at 0x" << std::hex << address << std::dec << " in blocks of " << write_size;
    } else if (which == Export::FlashWrite) {
        out << " written by the instrument at 0x" << std::hex << flash_write_offset << std::dec;
    }
    return out.str();
}

std::string RunPlan::Describe() const
{
    std::ostringstream out;
    out << DescribeTransfer() << "; fault " << Name(fault);
    for (std::size_t i = 2; i < options.size(); ++i) {
        out << " " << options[i];
    }
    if (fault == FaultKind::Kill) {
        out << " after " << kill_after.count() << " us";
    }
    return out.str();
}

}  // namespace campaign
