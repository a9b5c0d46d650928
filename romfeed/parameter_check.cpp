/*
 * Each check hands back nothing when the argument is acceptable, and otherwise a phrase naming
 * what is wrong with it. The caller passes that phrase to RefuseParameter, which shows it and
 * supplies the code to return, so a check by itself never opens a box.
 */
#include "romfeed/parameter_check.h"

#include "romfeed/commands.h"
#include "romfeed/local_file.h"
#include "romfeed/show_error.h"
#include "romfeed/string_table.h"

namespace romfeed {

std::int32_t RefuseParameter(std::string_view what)
{
    ShowError(kMsgParameter, {what});
    return kParameterError;
}

std::optional<std::string> UnsafeName(std::string_view argument, std::string_view name)
{
    for (const char c : name) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char
        // is signed and passing for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20 || byte == 0x7F) {
            return std::string(argument) + " contains a double quote or a control character";
        }
    }
    return std::nullopt;
}

std::optional<std::string> CommandTooLong(std::string_view command)
{
    // A command of exactly kCommandLimit characters still passes.
    if (command.size() <= kCommandLimit) {
        return std::nullopt;
    }
    // The command word is enough to tell which one; the rest may be long.
    const std::string_view word = command.substr(0, command.find(' '));
    return "command " + std::string(word) + " would be " + std::to_string(command.size()) + " characters, more than " +
           std::to_string(kCommandLimit);
}

std::optional<std::string> FileTooLong(std::string_view path, bool storageBlock)
{
    std::uint64_t length = 0;
    if (!LocalFileLength(std::string(path), length)) {
        return std::nullopt;  // opening it reports the reason
    }
    if (length > kMaxFileLength) {
        return "file " + std::string(path) + " is 4 GiB or more";
    }
    if (storageBlock && length > kMaxBlockLength) {
        return "file " + std::string(path) + " has " + std::to_string(length) +
               " bytes, more than a block can announce";
    }
    return std::nullopt;
}

std::optional<std::string> BadWriteSize(std::uint32_t writeSize)
{
    // BlockProgressValue divides by writeSize, so 0 has to be stopped before it gets there.
    if (writeSize == 0) {
        return "writeSize 0";
    }
    if (writeSize > kMaxBlockLength) {
        return "writeSize " + std::to_string(writeSize) + " has ten or more digits";
    }
    return std::nullopt;
}

}  // namespace romfeed
