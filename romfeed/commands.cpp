/*
 * Forms command strings from names, addresses and numbers; it sends nothing and keeps no state.
 * Names pass through Quoted, addresses and offsets through Hex8 and block lengths through
 * BlockHeader, so each notation is defined once.
 */
#include "romfeed/commands.h"

#include <cstdio>

namespace romfeed {
namespace {

std::string Quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::string BlockHeader(std::string_view command, std::uint64_t length)
{
    // Length 1234 gives " #41234" after the command: 4 digits, then the digits themselves. A
    // length of 0 gives " #10".
    const std::string digits = std::to_string(length);
    std::string out(command);
    out += " #";
    out += std::to_string(digits.size());
    out += digits;
    return out;
}

std::string Hex8(std::uint32_t value)
{
    // Eight digits and the closing zero; a 32-bit value never needs more. 0x1F00 becomes
    // "00001F00".
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

std::string FlashOffsetCommand(std::uint32_t offset)
{
    return ":FLASHROM:DIRECTWRITE:OFFSET #H" + Hex8(offset);
}

std::string DumpCommand(std::uint32_t address, std::uint64_t length)
{
    // The address is hexadecimal but the length decimal: 0x1000 and 256 give ":DUMPBIN?
    // #H00001000,256,BYTE,0".
    return ":DUMPBIN? #H" + Hex8(address) + "," + std::to_string(length) + ",BYTE,0";
}

std::string FileWriteNameCommand(std::string_view name)
{
    return ":FILE:WRITe:NAME " + Quoted(name);
}

std::string FileReadNameCommand(std::string_view name)
{
    return ":FILE:READ:NAME " + Quoted(name);
}

std::string FlashWriteNameCommand(std::string_view name)
{
    return ":FLASh:WRITe:NAME " + Quoted(name);
}

std::string FileModeCommand(std::string_view name)
{
    return ":FILE:MODE " + Quoted(name) + ",\"RW\"";
}

std::string FileDeleteCommand(std::string_view name)
{
    return ":FILE:DELETE " + Quoted(name);
}

std::string FileRenameCommand(std::string_view name, std::string_view newName)
{
    return ":FILE:RENAME " + Quoted(name) + "," + Quoted(newName);
}

std::string FileCopyCommand(std::string_view from, std::string_view to)
{
    return ":FILE:COPY " + Quoted(from) + "," + Quoted(to);
}

std::string FlashBlockHeader(std::uint64_t dataLength)
{
    // This is the header alone; the dataLength bytes it announces are not part of the string.
    return BlockHeader(":FLASHROM:DIRECTWRITE:EXECUTE", dataLength);
}

std::string FileBlockHeader(std::uint64_t fileLength)
{
    return BlockHeader(":FILE:WRITe:EXECUTE", fileLength);
}

}  // namespace romfeed
