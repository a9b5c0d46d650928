// The command texts the instrument understands, formed in one place so that
// the checks made before a transfer see exactly what will be sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace romfeed {

// A command is at most 255 characters (it travels in a 256-byte buffer).
inline constexpr std::size_t kCommandLimit = 255;

inline constexpr const char *kPrepareCommand =
    "*CLS;:COMMunicate:HEADer 0;:COMMunicate:VERBose 1;:STATus:QENable 1;:STATus:QMESsage 1;*SRE 0";
inline constexpr const char *kStatusQuery = "STATUS:ERROR?";
inline constexpr const char *kDumpEnable = ":DUMPENABLE";
inline constexpr const char *kFileReadExecute = ":FILE:READ:EXECute?";
inline constexpr const char *kFlashWriteExecute = ":FLASh:WRITe:EXECute";

std::string FlashOffsetCommand(std::uint32_t offset);
std::string DumpCommand(std::uint32_t address, std::uint64_t length);
std::string FileWriteNameCommand(std::string_view name);
std::string FileReadNameCommand(std::string_view name);
std::string FlashWriteNameCommand(std::string_view name);
std::string FileModeCommand(std::string_view name);
std::string FileDeleteCommand(std::string_view name);
std::string FileRenameCommand(std::string_view name, std::string_view newName);
std::string FileCopyCommand(std::string_view from, std::string_view to);

// Definite-length block headers: the command word, a blank, "#", the number
// of digits of the length and the length in decimal. Lengths of ten or more
// digits cannot be carried and are refused before this is reached.
std::string FlashBlockHeader(std::uint64_t dataLength);
std::string FileBlockHeader(std::uint64_t fileLength);

// Largest length the block form can carry (nine digits).
inline constexpr std::uint64_t kMaxBlockLength = 999999999;

}  // namespace romfeed
