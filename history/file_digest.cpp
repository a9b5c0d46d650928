/*
 * Computes the size and SHA-256 of a file's content, and turns raw bytes into hexadecimal text.
 * DigestOfFile opens the path and lends its descriptor to DigestOfDescriptor, which reads and
 * hashes block by block. HexText stands apart and takes bytes of whatever length.
 */
#include "history/file_digest.h"

#include <errno.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <vector>

#include "platform/regular_file.h"

namespace history {

std::optional<FileDigest> DigestOfFile(const std::string &path)
{
    const platform::RegularFile file(path);
    if (!file.is_open()) {
        return std::nullopt;
    }
    return DigestOfDescriptor(file.descriptor());
}

std::optional<FileDigest> DigestOfDescriptor(int fd)
{
    sha256_ctx context;
    sha256_init(&context);
    std::vector<std::uint8_t> buffer(1u << 16);
    FileDigest digest;
    for (;;) {
        // digest.size is also the offset of the next read, so it must grow by exactly the bytes
        // hashed; a short read simply goes on from there.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(digest.size));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        sha256_update(&context, static_cast<std::size_t>(got), buffer.data());
        digest.size += static_cast<std::uint64_t>(got);
    }
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest.sha256.data());
    return digest;
}

std::string HexText(const std::string &bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be negative, which would index before kDigits; as unsigned, 0xA7 gives
        // "a7".
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string HexText(const std::array<std::uint8_t, 32> &bytes)
{
    return HexText(std::string(bytes.begin(), bytes.end()));
}

}  // namespace history
