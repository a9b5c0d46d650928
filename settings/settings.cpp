#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "platform/profile.h"
#include "platform/text.h"
#include "settings/default_values.h"
#include "settings/number_text.h"
#include "settings/wide_text.h"

namespace settings {

namespace {

constexpr std::size_t kValueRoom = 256;  // 255 bytes and the zero
constexpr std::size_t kMaxNameBytes = 255;
// Read room beyond the limit: a cut at a character boundary drops at most
// three bytes, so a value longer than the limit always comes back longer.
constexpr std::size_t kCutProbe = 4;

std::string EntryKey(const char *stem, std::size_t entry)
{
    return stem + std::to_string(entry);
}

const char *EntryDefault(const char *const (&table)[2], std::size_t index)
{
    return index < 2 ? table[index] : "";
}

const std::string kEmpty;

// The numbers of [DownLoadMode]. A value that is not wholly a number, or is
// below its least, gives way to the default rather than to what its leading
// digits say: "ConfirmSeconds=abc" or "-5" would otherwise turn the wait for
// the instrument's return off without a word.
struct ModeNumber {
    const char *key;
    const char *fallback;
    std::int32_t least;
    std::int32_t Settings::*value;
};
const ModeNumber kModeNumbers[] = {
    {"QueryMode", defaults::kQueryMode, std::numeric_limits<std::int32_t>::min(), &Settings::m_nQueryMode},
    {"ResetMode", defaults::kResetMode, std::numeric_limits<std::int32_t>::min(), &Settings::m_nResetMode},
    {"ConfirmSeconds", defaults::kConfirmSeconds, 0, &Settings::m_nConfirmSeconds},
};

std::string NumberWarning(std::string_view section, std::string_view key, std::string_view text,
                          std::string_view problem, std::int32_t used)
{
    std::string warning = "[";
    warning.append(section).append("] ").append(key).append(" '").append(text).append("' ").append(problem);
    return warning.append("; ").append(std::to_string(used)).append(" is used");
}

}  // namespace

LoadResult Settings::Load(std::optional<std::string_view> argument, std::string_view programPath,
                          FolderCheck folderWritable)
{
    Reset();
    m_strSettingsPath.clear();
    if (!FindSettingsFile(argument, programPath, folderWritable)) {
        return LoadResult::NoSettingsFile;
    }
    m_pszMaker = ReadKept("Version", "Maker", defaults::kMaker);
    m_pszProduct = ReadKept("Version", "Product", defaults::kProduct);
    m_pszVersion = ReadKept("Version", "Version", defaults::kVersion);
    m_nVersion = ParseDecimal(m_pszVersion);
    if (!CheckSettingsIdentity() || !ReadValues()) {
        Reset();
        return LoadResult::NotCorrect;
    }
    // What a save would write for the cut values as they were loaded: they
    // stay as the file holds them unless the program changes them.
    for (const SavedValue &saved : SavedValues()) {
        for (CutValue &cut : m_cutValues) {
            if (cut.section == saved.section && cut.key == saved.key) {
                cut.loaded = saved.value;
            }
        }
    }
    return LoadResult::Loaded;
}

bool Settings::CheckSettingsIdentity() const
{
    return m_pszMaker == defaults::kMaker && m_pszProduct == defaults::kProduct &&
           m_nVersion == defaults::kVersionNumber;
}

std::string Settings::ReadSetting(const char *section, const char *key, const char *defaultValue,
                                  std::int32_t *size) const
{
    bool cut = false;
    return ReadNarrow(section, key, defaultValue, size, cut);
}

std::string Settings::ReadNarrow(const char *section, const char *key, const char *defaultValue, std::int32_t *size,
                                 bool &cut) const
{
    std::array<char, kValueRoom + kCutProbe> buffer{};
    const std::uint32_t length =
        pf_get_profile_string(section, key, defaultValue, buffer.data(), buffer.size(), m_strSettingsPath.c_str());
    if (size != nullptr) {
        *size = kFileNameBufferSize;
    }
    cut = length > kMaxNameBytes;
    if (length > 0) {
        return std::string(platform::CutUtf8(std::string_view(buffer.data(), length), kMaxNameBytes));
    }
    // An empty value counts as missing.
    return std::string(platform::CutUtf8(defaultValue != nullptr ? defaultValue : "", kMaxNameBytes));
}

std::string Settings::ReadKept(const char *section, const char *key, const char *defaultValue, std::int32_t *size)
{
    bool cut = false;
    std::string value = ReadNarrow(section, key, defaultValue, size, cut);
    if (cut) {
        m_cutValues.push_back({section, key, {}});
    }
    return value;
}

bool Settings::ValueWasCut(std::string_view section, std::string_view key) const
{
    return std::any_of(m_cutValues.begin(), m_cutValues.end(),
                       [&](const CutValue &cut) { return cut.section == section && cut.key == key; });
}

bool Settings::KeptAsInFile(std::string_view section, std::string_view key, std::string_view value) const
{
    for (const CutValue &cut : m_cutValues) {
        // The program reads and writes each key with one spelling.
        if (cut.section == section && cut.key == key) {
            return cut.loaded == value;
        }
    }
    return false;
}

bool Settings::ReadValues()
{
    m_pszLabel = ReadKept("Title", "Label", defaults::kLabel);
    m_pszModel = ReadKept("Title", "Model", defaults::kModel);
    m_pszTargetNum = ReadKept("TargetNum", "Num", defaults::kTargetNum);
    m_nTargetNum = ParseDecimal(m_pszTargetNum);
    m_pszType = ReadKept("mode", "Type", defaults::kType);
    m_bInteractive = !m_pszType.empty() && m_pszType.front() == '0' ? 0 : 1;

    // Entries 1 and 2 always exist, whatever Num says, so that nothing reads
    // past a table; entries beyond 2 are read but never used.
    const auto entries = static_cast<std::size_t>(std::clamp(m_nTargetNum, 2, kMaxTableEntries));
    m_ppszFileName.resize(entries);
    m_pnFileNameSize.resize(entries);
    m_ppszExt.resize(entries);
    m_ppszCheck.resize(entries);
    m_ppszLabelName.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = i + 1;
        m_ppszFileName[i] = ReadKept("SourceName", EntryKey("FileName", entry).c_str(),
                                     EntryDefault(defaults::kFileName, i), &m_pnFileNameSize[i]);
        m_ppszExt[i] = ReadKept("ExtName", EntryKey("ext", entry).c_str(), EntryDefault(defaults::kExt, i));
        m_ppszCheck[i] = ReadKept("CheckData", EntryKey("check", entry).c_str(), EntryDefault(defaults::kCheck, i));
        m_ppszLabelName[i] =
            ReadKept("CheckLabelName", EntryKey("LabelName", entry).c_str(), EntryDefault(defaults::kLabelName, i));
    }
    if (m_bInteractive == 0 && !FormAutomaticNames()) {
        return false;
    }

    m_pszAddress = ReadKept("FirmwareFlashWrite", "address", defaults::kAddress);
    m_pszWriteSize = ReadKept("FirmwareFlashWrite", "writesize", defaults::kWriteSize);
    m_nFlashAddress = ParsePrefixedNumber(m_pszAddress);
    m_nWriteSize = ParsePrefixedNumber(m_pszWriteSize);

    m_nCheck1 = m_ppszCheck[0] != "0" ? 1 : 0;
    m_nCheck2 = m_ppszCheck[1] != "0" ? 1 : 0;
    m_nSelectMask = (m_nCheck1 != 0 ? kSelectBootFile : 0) | (m_nCheck2 != 0 ? kSelectFirmwareFile : 0);

    // Here an empty value stays empty; only a missing key takes the default.
    // These two are wide values: 255 UTF-16 code units, however many bytes.
    m_strSuccessText = ReadWideSetting("EndLabel", "Success", defaults::kSuccess);
    m_strErrorText = ReadWideSetting("EndLabel", "Error", defaults::kError);
    ReadModeNumbers();
    return true;
}

void Settings::ReadModeNumbers()
{
    for (const ModeNumber &number : kModeNumbers) {
        std::array<char, kValueRoom + kCutProbe> buffer{};
        const std::uint32_t length = pf_get_profile_string("DownLoadMode", number.key, number.fallback, buffer.data(),
                                                           buffer.size(), m_strSettingsPath.c_str());
        if (length > kMaxNameBytes) {
            m_cutValues.push_back({"DownLoadMode", number.key, {}});
        }
        const std::string_view text = platform::CutUtf8(std::string_view(buffer.data(), length), kMaxNameBytes);
        const std::int32_t fallback = ParseDecimal(number.fallback);
        std::int32_t &value = this->*number.value;
        // An empty value counts as missing, as everywhere else in the file.
        if (text.empty()) {
            value = fallback;
            continue;
        }
        value = ParseDecimal(text);
        std::string problem;
        if (!IsWholeDecimal(text)) {
            problem = "is not a number";
        } else if (value < number.least) {
            problem = "is below " + std::to_string(number.least);
        }
        if (!problem.empty()) {
            m_modeWarnings.push_back(NumberWarning("DownLoadMode", number.key, text, problem, fallback));
            value = fallback;
        }
    }
}

std::string Settings::ReadWideSetting(const char *section, const char *key, const char *defaultValue)
{
    // Room for 255 units of three bytes each (every code unit of the basic
    // plane takes at most three bytes, a pair of units four), so the cut
    // below sees the whole of what the limit keeps, and a little more, so
    // that a longer value always comes back longer than the limit.
    std::array<char, kWideValueUnits * 3 + 1 + kCutProbe> buffer{};
    const std::uint32_t length =
        pf_get_profile_string(section, key, defaultValue, buffer.data(), buffer.size(), m_strSettingsPath.c_str());
    const std::string_view text(buffer.data(), length);
    const std::string_view kept = CutToUtf16Units(text, kWideValueUnits);
    if (kept.size() < text.size()) {
        m_cutValues.push_back({section, key, {}});
    }
    return std::string(kept);
}

bool Settings::FormAutomaticNames()
{
    // A name that does not fit is refused rather than cut: a cut name would
    // silently send some other file.
    std::string boot = "boot" + m_pszModel + "." + m_ppszExt[0];
    std::string firmware = m_pszModel + "." + m_ppszExt[1];
    if (boot.size() > kMaxNameBytes || firmware.size() > kMaxNameBytes) {
        return false;
    }
    m_ppszFileName[0] = std::move(boot);
    m_ppszFileName[1] = std::move(firmware);
    m_pnFileNameSize[0] = kFileNameBufferSize;
    m_pnFileNameSize[1] = kFileNameBufferSize;
    return true;
}

void Settings::Reset()
{
    m_cutValues.clear();
    m_modeWarnings.clear();
    // The path stays: it names the file that was looked at.
    m_strFileText1.clear();
    m_strFileText2.clear();
    m_nCheck1 = 0;
    m_nCheck2 = 0;
    m_bInteractive = 0;
    for (std::string *text : {&m_pszMaker, &m_pszProduct, &m_pszVersion, &m_pszTargetNum, &m_pszLabel, &m_pszModel,
                              &m_pszType, &m_pszAddress, &m_pszWriteSize, &m_strSuccessText, &m_strErrorText}) {
        text->clear();
    }
    m_ppszExt.clear();
    m_ppszCheck.clear();
    m_ppszLabelName.clear();
    m_ppszFileName.clear();
    m_pnFileNameSize.clear();
    m_nVersion = 0;
    m_nTargetNum = 0;
    m_nQueryMode = 0;
    m_nResetMode = 0;
    m_nFlashAddress = 0;
    m_nWriteSize = 0;
    m_nSelectMask = 0;
}

std::vector<std::string> Settings::NumberWarnings() const
{
    struct Number {
        const char *section;
        const char *key;
        const std::string &text;
        std::int32_t value;
        bool prefixed;
    };
    const Number numbers[] = {
        {"TargetNum", "Num", m_pszTargetNum, m_nTargetNum, false},
        {"FirmwareFlashWrite", "address", m_pszAddress, m_nFlashAddress, true},
        {"FirmwareFlashWrite", "writesize", m_pszWriteSize, m_nWriteSize, true},
    };
    std::vector<std::string> warnings;
    for (const Number &number : numbers) {
        const bool whole = number.prefixed ? IsWholePrefixedNumber(number.text) : IsWholeDecimal(number.text);
        if (!whole) {
            warnings.push_back(NumberWarning(number.section, number.key, number.text, "is not a number", number.value));
        }
    }
    warnings.insert(warnings.end(), m_modeWarnings.begin(), m_modeWarnings.end());
    return warnings;
}

void Settings::FillFileTexts()
{
    m_strFileText1 = FileName(1);
    m_strFileText2 = FileName(2);
}

std::int32_t Settings::SetEntrySelected(int entry, bool selected)
{
    if (entry == 1) {
        m_nCheck1 = selected ? 1 : 0;
        m_nSelectMask = selected ? (m_nSelectMask | kSelectBootFile) : (m_nSelectMask & ~kSelectBootFile);
    } else if (entry == 2) {
        m_nCheck2 = selected ? 1 : 0;
        m_nSelectMask = selected ? (m_nSelectMask | kSelectFirmwareFile) : (m_nSelectMask & ~kSelectFirmwareFile);
    }
    return m_nSelectMask;
}

bool Settings::StoreChosenPath(int entry, std::string_view path)
{
    if ((entry != 1 && entry != 2) || m_ppszFileName.size() < 2) {
        return false;
    }
    // A text ends at its first zero, as in the buffer it stands for.
    path = path.substr(0, path.find('\0'));
    const auto index = static_cast<std::size_t>(entry - 1);
    (entry == 1 ? m_strFileText1 : m_strFileText2) = std::string(path);
    // A path that does not fit leaves the name empty (the update then fails
    // to read it) rather than naming a cut, other file.
    const bool fits = path.size() + 1 <= static_cast<std::size_t>(m_pnFileNameSize[index]);
    m_ppszFileName[index] = fits ? std::string(path) : std::string();
    return fits;
}

const std::string &Settings::FileName(int entry) const
{
    if (entry < 1 || static_cast<std::size_t>(entry) > m_ppszFileName.size()) {
        return kEmpty;
    }
    return m_ppszFileName[static_cast<std::size_t>(entry - 1)];
}

}  // namespace settings
