/*
 * Decides whether a file may go to an instrument by comparing two model names. The instrument's
 * side is parsed from its model line. The file's side comes from the entry the integrity walk
 * reports or, when that walk sees no package, from the plain archive walk; if neither yields a
 * model, the ini file supplies it. Both sides and any damage gather in PackageModels, which
 * PackageMismatchText then words.
 */
#include "wizard/package_check.h"

#include <array>

#include "platform/byte_buffer.h"
#include "platform/profile.h"
#include "platform/regular_file.h"
#include "settings/settings.h"
#include "wizard/tar_header.h"
#include "wizard/wizard_strings.h"

namespace wizard {

using tar::IsAsciiAlnum;

namespace {

constexpr std::size_t kModelRoom = 260;        // 259 bytes and the zero
constexpr std::size_t kFallbackModelMax = 19;  // bytes the fallback model may have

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

// The whole file, or an empty buffer when it cannot be read whole. A file
// that shrank while it was read is not taken.
platform::ByteBuffer ReadWholeFile(const char *path)
{
    platform::RegularFile file(path);
    if (!file.is_open()) {
        return {};
    }
    platform::ByteBuffer contents = platform::ByteBuffer::Allocate(file.size());
    if (!contents || file.ReadAll(contents.bytes()) != contents.size()) {
        return {};
    }
    return contents;
}

}  // namespace

// Blanks may stand before "Model" and around the colon, but the word itself must match in case.
// The model ends at the first byte that is no letter or digit: " Model : KX74-A" gives "KX74". On
// failure out is left empty.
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

int ReadFallbackModel(std::string_view programPath, std::string &out)
{
    out.clear();
    const std::string iniPath = settings::ProgramIniPath(programPath);
    std::array<char, kModelRoom> buffer{};
    const std::uint32_t length =
        pf_get_profile_string("Title", "Model", "Error", buffer.data(), buffer.size(), iniPath.c_str());
    const std::string_view model(buffer.data(), length);
    // "Error" is also the default passed above, so a missing entry and one that really says
    // "Error" fail alike. A value of 19 bytes passes, one of 20 fails.
    if (programPath.empty() || model == "Error" || model.size() > kFallbackModelMax) {
        return 1;
    }
    out.assign(model);
    return 0;
}

int CheckPackageModel(const char *path, std::string_view instrumentModelLine, std::string_view programPath,
                      PackageModels &models)
{
    // Starting afresh matters because takeModel appends to models.package; a reused object would
    // otherwise keep an earlier file's model.
    models = PackageModels{};
    models.file = path != nullptr ? path : "";
    if (ParseInstrumentModel(instrumentModelLine, models.instrument) != 0) {
        return 1;
    }
    // The model is the run of letters and digits the entry begins with, in
    // capitals.
    const auto takeModel = [&models](std::span<const unsigned char> data) {
        // Only the package's side is put in capitals: "kx74\n" becomes "KX74", while the
        // instrument's model is compared as it was reported.
        for (std::size_t i = 0; i < data.size() && i < kModelRoom - 1 && IsAsciiAlnum(data[i]); ++i) {
            const unsigned char c = data[i];
            models.package += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    };
    // A file that cannot be read here is no package; its download reports why.
    const platform::ByteBuffer contents = path != nullptr ? ReadWholeFile(path) : platform::ByteBuffer();
    if (contents) {
        const PackageInspection inspection = InspectPackage(contents.bytes());
        std::span<const unsigned char> data;
        if (!inspection.isPackage) {
            if (FindPackageEntry(contents.bytes(), data) == 0) {
                takeModel(data);
            }
        } else if (!inspection.damage.empty()) {
            // Returning here keeps the ini file's model from letting a damaged package through.
            models.damage = inspection.damage;
            return 1;
        } else if (inspection.modelInfo) {
            takeModel(*inspection.modelInfo);
        }
    }
    // Reached with an empty model also for a sound package without a model entry.
    if (models.package.empty() && ReadFallbackModel(programPath, models.package) != 0) {
        return 1;
    }
    // An empty ini value arrives here as an empty package model and fails, since a parsed
    // instrument model has at least one character.
    return models.package == models.instrument ? 0 : 1;
}

int CheckPackageModel(int fd, std::string_view fileName, std::string_view instrumentModelLine,
                      std::string_view programPath, PackageModels &models)
{
    // Stand-in until the reader takes a descriptor.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int r = CheckPackageModel(path.c_str(), instrumentModelLine, programPath, models);
    models.file = std::string(fileName);
    return r;
}

std::string PackageMismatchText(const PackageModels &models)
{
    // Damage is told first: the check stopped before it had a package model, so the mismatch text
    // would name none.
    if (!models.damage.empty()) {
        return FormatText(kTextPackageDamaged, {models.file, models.damage});
    }
    return FormatText(kTextPackageMismatch, {models.package, models.instrument});
}

}  // namespace wizard
