/*
 * Compares the model a file was made for with the model the instrument reports, and answers 0 only
 * when they are equal. CheckPackageModel() parses the instrument's line first, then looks for the
 * file's model in the package contents, and turns to the ini file when that yields none. Results
 * gather in models as they are found, so an early return still leaves what is known for the
 * message.
 */
#include "package/package_check.h"

#include <sys/stat.h>

#include <array>

#include "package/largest_file.h"
#include "package/package_reader.h"
#include "platform/profile.h"
#include "platform/regular_file.h"
#include "settings/settings.h"

namespace package {

namespace {

constexpr std::size_t kModelRoom = 260;        // 259 bytes and the zero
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

// The model a ModelInfo.txt names: the run of letters and digits it begins
// with, in capitals.
std::string ModelOf(std::string_view text)
{
    // Looks at no more than 259 bytes and stops at the first other character: "ab12-x" gives
    // "AB12", and a text that begins with a blank gives an empty model.
    std::string model;
    for (const char c : text.substr(0, kModelRoom - 1)) {
        if (!IsAsciiAlnum(static_cast<unsigned char>(c))) {
            break;
        }
        model += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return model;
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
    // Whatever follows the run is ignored: "Model : AB12-X" gives "AB12". Case is kept here,
    // unlike in ModelOf().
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
    // "Error" is also the default passed above, so the default and an ini file that literally says
    // "Error" fail alike. An empty value passes here and then fails the final comparison.
    if (programPath.empty() || model == "Error" || model.size() > kFallbackModelMax) {
        return 1;
    }
    out.assign(model);
    return 0;
}

int CheckPackageModel(int fd, std::string_view fileName, std::string_view instrumentModelLine,
                      std::string_view programPath, PackageModels &models)
{
    models = PackageModels{};
    models.file = fileName;
    if (ParseInstrumentModel(instrumentModelLine, models.instrument) != 0) {
        return 1;
    }
    struct stat status {};
    // A file that is not open, not regular or over the limit skips the package step and gets the
    // fallback model instead of failing here.
    const bool readable = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          static_cast<std::uint64_t>(status.st_size) <= kLargestFileSent;
    if (readable) {
        const package::Contents contents = package::ReadPackage(fd);
        if (!contents.damage.empty()) {
            models.damage = contents.damage;
            return 1;
        }
        models.version = contents.version.value_or("");
        if (contents.modelInfo) {
            models.package = ModelOf(*contents.modelInfo);
        } else {
            // Without a top-level one, every folder's ModelInfo.txt that
            // names a model must name the instrument's.
            for (const std::string &text : contents.folderModelInfos) {
                std::string model = ModelOf(text);
                if (model.empty()) {
                    continue;
                }
                // Compared before the move takes model's text; the differing name is stored before
                // returning so that the message can show it.
                const bool other = model != models.instrument;
                models.package = std::move(model);
                if (other) {
                    return 1;
                }
            }
        }
    }
    if (models.package.empty() && ReadFallbackModel(programPath, models.package) != 0) {
        return 1;
    }
    // The instrument's model is never empty at this point, so an empty package model cannot match.
    return models.package == models.instrument ? 0 : 1;
}

int CheckPackageModel(const char *path, std::string_view instrumentModelLine, std::string_view programPath,
                      PackageModels &models)
{
    // A string_view must not be built from a null pointer, so null becomes an empty name.
    const std::string_view name = path != nullptr ? path : "";
    const platform::RegularFile file(name);
    return CheckPackageModel(file.descriptor(), name, instrumentModelLine, programPath, models);
}

}  // namespace package
