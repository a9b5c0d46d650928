/*
 * Judges by names alone, without opening a file, whether a local file and a storage name are of
 * the wanted kind. CheckExtensions takes the text after the last full stop and looks for it in a
 * list; CheckNameEndings takes the last three characters, full stop or not. Both sides of a
 * comparison are put in capitals first, for the letters a to z only, and the answer is 0 or a
 * negative code.
 */
#include "romfeed/extension_check.h"

#include <algorithm>

#include "platform/text.h"

namespace romfeed {
namespace {

std::string Capitals(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

std::u16string Capitals(std::u16string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; });
    return text;
}

std::u16string LastThree(std::string_view text)
{
    const std::u16string wide = platform::ToUtf16(text);
    return wide.size() <= 3 ? wide : wide.substr(wide.size() - 3);
}

}  // namespace

// Only the file name is searched: "a.b/c" has no extension, while "a/c." has an empty one, which
// is a value of its own and not the same as none.
std::optional<std::string> PathExtension(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    return Capitals(name.substr(dot + 1));
}

// Both names must match the same item. With "BIN,HEX", storage "x.hex" and local "y.bin", HEX fits
// the storage name only; BIN, the first item, then fails on the storage name, so the result is
// -34.
std::int32_t CheckExtensions(std::string_view localPath, std::string_view storagePath, std::string_view extensions)
{
    const std::optional<std::string> storageExtension = PathExtension(storagePath);
    const std::optional<std::string> localExtension = PathExtension(localPath);
    // Items from the last to the first, so that the first one decides last.
    std::string_view rest = extensions;
    for (;;) {
        const std::size_t comma = rest.rfind(',');
        const bool first = comma == std::string_view::npos;
        // Blanks are kept: the last item of "BIN, HEX" is " HEX".
        const std::string item = Capitals(first ? rest : rest.substr(comma + 1));
        if (!first) {
            rest = rest.substr(0, comma);
        }
        if (storageExtension && *storageExtension != item) {
            if (first) {
                return -34;
            }
            continue;
        }
        if (!localExtension) {
            if (!storageExtension) {
                return 0;
            }
            if (first) {
                return -35;
            }
            continue;
        }
        if (*localExtension == item) {
            return 0;
        }
        if (first) {
            return -36;
        }
    }
}

std::int32_t CheckNameEndings(std::string_view localPath, std::string_view storagePath, std::string_view extension)
{
    // An extension longer than three UTF-16 units can match no name, as LastThree returns three at
    // most.
    const std::u16string wanted = Capitals(platform::ToUtf16(extension));
    if (Capitals(LastThree(storagePath)) != wanted) {
        return -32;
    }
    if (Capitals(LastThree(localPath)) != wanted) {
        return -33;
    }
    return 0;
}

}  // namespace romfeed
