// Feeds arbitrary settings files to the reader and the writer, and checks
// that a written value reads back and that other keys keep their values.
#include "platform/profile.h"
#include "platform/profile_document.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char *kSections[] = {"Version", "version", "Title", "A", "", "x]y", "\xC3\xA4"};
constexpr const char *kKeys[] = {"Maker", "MAKER", "Model", "k", "\xE6\x97\xA5", "a b"};

// A private folder for the file, memory-backed when possible since every
// write flushes to disk; removed when the process ends normally.
class Scratch {
public:
    Scratch()
    {
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::string folder = std::string(base) + "/fuzz-profile-XXXXXX";
            if (::mkdtemp(folder.data()) != nullptr) {
                folder_ = folder;
                path_ = folder + "/settings.ini";
                return;
            }
        }
        std::abort();
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    const std::string &Path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

const std::string &ScratchPath()
{
    static const Scratch scratch;
    return scratch.Path();
}

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::optional<std::string> Found(const platform::ProfileDocument &document, std::string_view section,
                                 std::string_view key)
{
    const auto value = document.Find(section, key);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const char *section = kSections[data[0] % std::size(kSections)];
    const char *key = kKeys[(data[0] / 8) % std::size(kKeys)];
    const char *other_section = kSections[data[1] % std::size(kSections)];
    const char *other_key = kKeys[(data[1] / 8) % std::size(kKeys)];
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const std::string value = "v" + std::to_string(size);

    // In memory: a set value reads back; an unrelated key is unchanged.
    platform::ProfileDocument document(text);
    const auto other_before = Found(document, other_section, other_key);
    document.Set(section, key, value);
    Check(Found(document, section, key) == value, "written value reads back");
    // The other pair names the same key when a file with just that key finds it.
    const bool same = platform::ProfileDocument("[" + std::string(section) + "]\n" + key + "=1\n")
                          .Find(other_section, other_key)
                          .has_value();
    if (!same) {
        Check(Found(document, other_section, other_key) == other_before, "other key unchanged");
    }
    document.RemoveKey(section, key);
    document.RemoveSection(other_section);

    // Through the file functions.
    const std::string &path = ScratchPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    char buffer[16];
    const std::uint32_t length =
        pf_get_profile_string(section, key, "default", buffer, data[1] % (sizeof buffer + 1), path.c_str());
    Check(length < sizeof buffer, "read stays in the buffer");
    pf_get_profile_int(other_section, other_key, 5, path.c_str());
    if (platform::ProfileDocument::CanWrite(section, key, value)) {
        Check(pf_write_profile_string(section, key, value.c_str(), path.c_str()) != 0, "write succeeds");
        char back[64];
        pf_get_profile_string(section, key, "", back, sizeof back, path.c_str());
        Check(value == back, "written file reads back");
    }
    pf_write_profile_string(other_section, nullptr, nullptr, path.c_str());
    return 0;
}
