#include "wizard/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "platform/profile.h"
#include "settings/settings.h"
#include "wizard/wizard_strings.h"

namespace wizard {

namespace {

constexpr std::size_t kModelRoom = 260;       // 259 bytes and the zero
constexpr std::size_t kFallbackModelMax = 19;  // bytes the fallback model may have

bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipWhiteSpace(std::string_view &text)
{
    while (!text.empty() && IsWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool ReadWholeFile(const char *path, std::vector<unsigned char> &contents)
{
    // Non-blocking, so that a path naming a pipe cannot stall the update.
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(file.get(), buffer.data() + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;  // an error, or the file shrank while it was read
        }
        done += static_cast<std::size_t>(got);
    }
    contents = std::move(buffer);
    return true;
}

}  // namespace

int ParseInstrumentModel(std::string_view modelLine, std::string &out)
{
    out.clear();
    std::string_view text = modelLine.substr(0, modelLine.find('\0'));
    SkipWhiteSpace(text);
    if (text.substr(0, 5) != "Model") {
        return 1;
    }
    text.remove_prefix(5);
    SkipWhiteSpace(text);
    if (text.empty() || text.front() != ':') {
        return 1;
    }
    text.remove_prefix(1);
    SkipWhiteSpace(text);
    std::size_t run = 0;
    while (run < text.size() && run < kModelRoom - 1 && IsAsciiAlnum(static_cast<unsigned char>(text[run]))) {
        ++run;
    }
    if (run == 0) {
        return 1;
    }
    out.assign(text.substr(0, run));
    return 0;
}

int ReadPackageModel(const char *path, std::vector<unsigned char> &contents,
                     std::span<const unsigned char> &data)
{
    if (path == nullptr || !ReadWholeFile(path, contents)) {
        return 1;
    }
    return FindPackageEntry(contents, data);
}

int ReadFallbackModel(std::string_view programPath, std::string &out)
{
    out.clear();
    const std::string iniPath = settings::ProgramIniPath(programPath);
    std::array<char, kModelRoom> buffer{};
    const std::uint32_t length =
        pf_get_profile_string("Title", "Model", "Error", buffer.data(), buffer.size(), iniPath.c_str());
    const std::string_view model(buffer.data(), length);
    if (programPath.empty() || model == "Error" || model.size() > kFallbackModelMax) {
        return 1;
    }
    out.assign(model);
    return 0;
}

int CheckPackageModel(const char *path, std::string_view instrumentModelLine, std::string_view programPath,
                      PackageModels &models)
{
    models.package.clear();
    models.instrument.clear();
    if (ParseInstrumentModel(instrumentModelLine, models.instrument) != 0) {
        return 1;
    }
    std::vector<unsigned char> contents;
    std::span<const unsigned char> data;
    if (ReadPackageModel(path, contents, data) == 0) {
        // The model is the run of letters and digits the entry begins with,
        // in capitals.
        for (std::size_t i = 0; i < data.size() && i < kModelRoom - 1 && IsAsciiAlnum(data[i]); ++i) {
            const unsigned char c = data[i];
            models.package += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
    if (models.package.empty() && ReadFallbackModel(programPath, models.package) != 0) {
        return 1;
    }
    return models.package == models.instrument ? 0 : 1;
}

std::string PackageMismatchText(const PackageModels &models)
{
    return FormatText(kTextPackageMismatch, {models.package, models.instrument});
}

}  // namespace wizard
