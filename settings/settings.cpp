#include "settings/settings.h"

#include <algorithm>
#include <array>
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

std::string EntryKey(const char *stem, std::size_t entry)
{
    return stem + std::to_string(entry);
}

const char *EntryDefault(const char *const (&table)[2], std::size_t index)
{
    return index < 2 ? table[index] : "";
}

const std::string kEmpty;

}  // namespace

LoadResult Settings::Load(std::optional<std::string_view> argument, std::string_view programPath,
                          FolderCheck folderWritable)
{
    Reset();
    m_strSettingsPath.clear();
    if (!FindSettingsFile(argument, programPath, folderWritable)) {
        return LoadResult::NoSettingsFile;
    }
    m_pszMaker = ReadSetting("Version", "Maker", defaults::kMaker);
    m_pszProduct = ReadSetting("Version", "Product", defaults::kProduct);
    m_pszVersion = ReadSetting("Version", "Version", defaults::kVersion);
    m_nVersion = ParseDecimal(m_pszVersion);
    if (!CheckSettingsIdentity() || !ReadValues()) {
        Reset();
        return LoadResult::NotCorrect;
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
    std::array<char, kValueRoom> buffer{};
    const std::uint32_t length = pf_get_profile_string(section, key, defaultValue, buffer.data(),
                                                       buffer.size(), m_strSettingsPath.c_str());
    if (size != nullptr) {
        *size = kFileNameBufferSize;
    }
    if (length > 0) {
        return std::string(buffer.data(), length);
    }
    // An empty value counts as missing.
    return std::string(platform::CutUtf8(defaultValue != nullptr ? defaultValue : "", kMaxNameBytes));
}

bool Settings::ReadValues()
{
    m_pszLabel = ReadSetting("Title", "Label", defaults::kLabel);
    m_pszModel = ReadSetting("Title", "Model", defaults::kModel);
    m_pszTargetNum = ReadSetting("TargetNum", "Num", defaults::kTargetNum);
    m_nTargetNum = ParseDecimal(m_pszTargetNum);
    m_pszType = ReadSetting("mode", "Type", defaults::kType);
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
        m_ppszFileName[i] = ReadSetting("SourceName", EntryKey("FileName", entry).c_str(),
                                        EntryDefault(defaults::kFileName, i), &m_pnFileNameSize[i]);
        m_ppszExt[i] = ReadSetting("ExtName", EntryKey("ext", entry).c_str(), EntryDefault(defaults::kExt, i));
        m_ppszCheck[i] = ReadSetting("CheckData", EntryKey("check", entry).c_str(),
                                     EntryDefault(defaults::kCheck, i));
        m_ppszLabelName[i] = ReadSetting("CheckLabelName", EntryKey("LabelName", entry).c_str(),
                                         EntryDefault(defaults::kLabelName, i));
    }
    if (m_bInteractive == 0 && !FormAutomaticNames()) {
        return false;
    }

    m_pszAddress = ReadSetting("FirmwareFlashWrite", "address", defaults::kAddress);
    m_pszWriteSize = ReadSetting("FirmwareFlashWrite", "writesize", defaults::kWriteSize);
    m_nFlashAddress = ParsePrefixedNumber(m_pszAddress);
    m_nWriteSize = ParsePrefixedNumber(m_pszWriteSize);

    m_nCheck1 = m_ppszCheck[0] != "0" ? 1 : 0;
    m_nCheck2 = m_ppszCheck[1] != "0" ? 1 : 0;
    m_nSelectMask = (m_nCheck1 != 0 ? kSelectBootFile : 0) | (m_nCheck2 != 0 ? kSelectFirmwareFile : 0);

    // Here an empty value stays empty; only a missing key takes the default.
    // These two are wide values: 255 UTF-16 code units, however many bytes.
    m_strSuccessText = ReadWideSetting("EndLabel", "Success", defaults::kSuccess);
    m_strErrorText = ReadWideSetting("EndLabel", "Error", defaults::kError);
    std::array<char, kValueRoom> buffer{};
    std::uint32_t length = pf_get_profile_string("DownLoadMode", "QueryMode", defaults::kQueryMode, buffer.data(),
                                   buffer.size(), m_strSettingsPath.c_str());
    m_nQueryMode = ParseDecimal(std::string_view(buffer.data(), length));
    length = pf_get_profile_string("DownLoadMode", "ResetMode", defaults::kResetMode, buffer.data(),
                                   buffer.size(), m_strSettingsPath.c_str());
    m_nResetMode = ParseDecimal(std::string_view(buffer.data(), length));
    return true;
}

std::string Settings::ReadWideSetting(const char *section, const char *key, const char *defaultValue) const
{
    // Room for 255 units of three bytes each (every code unit of the basic
    // plane takes at most three bytes, a pair of units four), so the cut
    // below sees the whole of what the limit keeps.
    std::array<char, kWideValueUnits * 3 + 1> buffer{};
    const std::uint32_t length = pf_get_profile_string(section, key, defaultValue, buffer.data(), buffer.size(),
                                                       m_strSettingsPath.c_str());
    return std::string(CutToUtf16Units(std::string_view(buffer.data(), length), kWideValueUnits));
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
    // The path stays: it names the file that was looked at.
    m_strFileText1.clear();
    m_strFileText2.clear();
    m_nCheck1 = 0;
    m_nCheck2 = 0;
    m_bInteractive = 0;
    for (std::string *text : {&m_pszMaker, &m_pszProduct, &m_pszVersion, &m_pszTargetNum, &m_pszLabel,
                              &m_pszModel, &m_pszType, &m_pszAddress, &m_pszWriteSize, &m_strSuccessText,
                              &m_strErrorText}) {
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
        m_nSelectMask =
            selected ? (m_nSelectMask | kSelectFirmwareFile) : (m_nSelectMask & ~kSelectFirmwareFile);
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
