// Feeds arbitrary bytes to the image reader as an image file (an in-memory
// file reached through /proc/self/fd) and checks it against a plain second
// reading of the same rules: both must accept or refuse the same files and
// build the same image. Files the loader accepts also go through
// LoadImageFile, which must hand on that image and length.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "romfeed/image/load_image.h"
#include "romfeed/image/ms_loader.h"

namespace {

using romfeed::image::kImageSize;

int Quiet(void *, const char *, const char *, unsigned)
{
    return PF_IDOK;
}

int ImageFd()
{
    static const int fd = [] {
        pf_set_presenter(Quiet, nullptr, nullptr, nullptr);
        const int created = ::memfd_create("fuzz-image", MFD_CLOEXEC);
        if (created < 0) {
            std::abort();
        }
        return created;
    }();
    return fd;
}

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

struct Placed {
    std::size_t address;
    const std::uint8_t *data;
    std::size_t length;
};

// The acceptance rules read straight off the record list: every record whole
// with a right checksum and a count that covers its address, each count
// record equal to the data records before it and the last one to all of
// them, a last start address other than 0, at least one data record, all
// data inside the image, and no two data records disagreeing on a byte.
// Types 4, 6 and above 9 end the reading. Fills `image` and `end` when it
// accepts.
bool Accepts(const std::uint8_t *bytes, std::size_t size, std::vector<std::uint8_t> &image, std::uint64_t &end)
{
    std::vector<Placed> placed;
    std::size_t pos = 0;
    std::uint32_t dataRecords = 0;
    std::uint32_t lastCount = 0;
    std::uint32_t start = 0;
    bool anyRecord = false;
    while (pos < size) {
        const std::uint8_t type = bytes[pos];
        if (type == 4 || type == 6 || type > 9) {
            break;
        }
        if (pos + 2 > size || pos + 2 + bytes[pos + 1] > size) {
            return false;
        }
        const std::size_t count = bytes[pos + 1];
        const std::uint8_t *body = bytes + pos + 2;
        unsigned sum = static_cast<unsigned>(count);
        for (std::size_t i = 0; i < count; ++i) {
            sum += body[i];
        }
        if ((sum & 0xFF) != 0xFF) {
            return false;
        }
        std::size_t width = 4;
        switch (type) {
        case 0:
        case 1:
        case 9:
            width = 2;
            break;
        case 2:
        case 8:
            width = 3;
            break;
        case 5:
            width = count == 3 ? 2 : count == 4 ? 3 : 4;
            break;
        default:
            break;
        }
        if (count < width + 1) {
            return false;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = value << 8 | body[i];
        }
        if (type >= 1 && type <= 3) {
            ++dataRecords;
            const std::size_t length = count - width - 1;
            if (std::uint64_t{value} + length > kImageSize) {
                return false;
            }
            placed.push_back({value, body + width, length});
        } else if (type == 5) {
            if (value != dataRecords) {
                return false;
            }
            lastCount = value;
        } else if (type >= 7) {
            start = value;
        }
        anyRecord = true;
        pos += 2 + count;
    }
    if (!anyRecord || lastCount != dataRecords || start == 0 || dataRecords == 0) {
        return false;
    }
    end = 0;
    for (const Placed &p : placed) {
        std::memcpy(image.data() + p.address, p.data, p.length);
        end = std::max<std::uint64_t>(end, p.address + p.length);
    }
    for (const Placed &p : placed) {
        if (std::memcmp(image.data() + p.address, p.data, p.length) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const int fd = ImageFd();
    Check(::ftruncate(fd, 0) == 0);
    for (std::size_t written = 0; written < size;) {
        const ssize_t n = ::pwrite(fd, bytes + written, size - written, static_cast<off_t>(written));
        Check(n > 0);
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    static std::vector<std::uint8_t> image(kImageSize);
    static std::vector<std::uint8_t> expected(kImageSize);
    std::fill(image.begin(), image.end(), std::uint8_t{0xFF});
    romfeed::image::cMSLoader loader;
    const bool loaded = loader.Load(path, true, image) == romfeed::image::LoadResult::Ok;

    std::fill(expected.begin(), expected.end(), std::uint8_t{0xFF});
    std::uint64_t expectedEnd = 0;
    Check(loaded == Accepts(bytes, size, expected, expectedEnd));
    if (!loaded) {
        return 0;
    }
    Check(image == expected);
    Check(loader.GetImageInfo().highestEnd == expectedEnd);

    romfeed::DataBuffer data;
    std::uint64_t length = 0;
    Check(romfeed::LoadImageFile(path, nullptr, data, length) == 0);
    Check(data != nullptr && length == expectedEnd);
    Check(std::memcmp(data.get(), expected.data(), kImageSize) == 0);
    return 0;
}
