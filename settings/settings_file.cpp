// Choosing the settings file and writing it.
#include "settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/profile.h"
#include "platform/profile_edit.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "settings/default_values.h"
#include "settings/wide_text.h"

namespace settings {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

bool EndsWithIni(std::string_view path)
{
    // Case counts: "my.INI" is refused.
    return path.size() >= 4 && path.substr(path.size() - 4) == ".ini";
}

bool Exists(const std::string &path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Why an existing settings file cannot be read ("" when it can): a FIFO would
// hold every read, and a file read as missing would have its values replaced
// by the defaults on the next write-back.
std::string Unreadable(const std::string &path)
{
    const platform::RegularFile file(path);
    return file.is_open() ? std::string() : path + ": " + file.Reason();
}

}  // namespace

bool Settings::FindSettingsFile(std::optional<std::string_view> argument, std::string_view programPath,
                                FolderCheck folderWritable)
{
    m_strSettingsPath.clear();
    m_settingsRefusal.clear();
    if (argument) {
        std::string candidate;
        if (!argument->empty() && argument->front() == '/') {
            candidate = *argument;
        } else {
            // Relative to the program's folder, whatever the current folder is.
            if (programPath.empty()) {
                return false;
            }
            candidate = ProgramFolder(programPath);
            candidate += *argument;
        }
        if (!EndsWithIni(candidate)) {
            return false;
        }
        // A missing file just fails; one that is there but cannot be read
        // also says why.
        if (!Exists(candidate)) {
            return false;
        }
        m_settingsRefusal = Unreadable(candidate);
        if (!m_settingsRefusal.empty()) {
            return false;
        }
        m_strSettingsPath = std::move(candidate);
        return true;
    }
    // Without a known program path there is no folder to put the file in.
    if (programPath.empty()) {
        return false;
    }
    m_strSettingsPath = ProgramIniPath(programPath);
    // A program installed where its user cannot write (a system install)
    // reads and writes the user's copy, made from the installed file on
    // first use. When no copy can be made the installed file is read as it
    // is, and the write-back fails unnoticed.
    if (!folderWritable(std::string(ProgramFolder(programPath)))) {
        const std::string folder = UserSettingsFolder();
        std::string user = folder + m_strSettingsPath.substr(ProgramFolder(programPath).size());
        if (!folder.empty() && PrepareUserCopy(m_strSettingsPath, user)) {
            m_strSettingsPath = std::move(user);
        }
    }
    if (!Exists(m_strSettingsPath)) {
        // A failed write goes unnoticed: the reads then take the same defaults.
        WriteDefaultSettings();
    } else if (m_settingsRefusal = Unreadable(m_strSettingsPath); !m_settingsRefusal.empty()) {
        m_strSettingsPath.clear();
        return false;
    }
    return true;
}

bool Settings::WriteSetting(const char *section, const char *key, std::string_view value) const
{
    const std::string text(value);
    return pf_write_profile_string(section, key, text.c_str(), m_strSettingsPath.c_str()) != 0;
}

bool Settings::WriteDefaultSettings() const
{
    // One replacement of the file for all the keys: a crash leaves no
    // half-written default file behind.
    platform::ProfileEdit edit(m_strSettingsPath);
    auto write = [&](const char *section, const char *key, std::string_view value) { edit.Set(section, key, value); };
    write("Version", "Maker", defaults::kMaker);
    write("Version", "Product", defaults::kProduct);
    write("Version", "Version", defaults::kVersion);
    write("Title", "Label", defaults::kLabel);
    write("Title", "Model", defaults::kModel);
    write("TargetNum", "Num", defaults::kTargetNum);
    write("mode", "Type", defaults::kType);
    write("EndLabel", "Success", defaults::kSuccess);
    write("EndLabel", "Error", defaults::kError);
    write("DownLoadMode", "QueryMode", defaults::kQueryMode);
    write("DownLoadMode", "ResetMode", defaults::kResetMode);
    write("FirmwareFlashWrite", "address", defaults::kAddress);
    write("FirmwareFlashWrite", "writesize", defaults::kWriteSize);
    // Entry by entry, so the four sections appear in this order.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i + 1);
        write("SourceName", ("FileName" + n).c_str(), defaults::kFileName[i]);
        write("ExtName", ("ext" + n).c_str(), defaults::kExt[i]);
        write("CheckData", ("check" + n).c_str(), defaults::kCheck[i]);
        write("CheckLabelName", ("LabelName" + n).c_str(), defaults::kLabelName[i]);
    }
    return edit.Commit();
}

std::vector<Settings::SavedValue> Settings::SavedValues() const
{
    std::vector<SavedValue> values;
    auto add = [&](const char *section, std::string key, std::string value) {
        values.push_back({section, std::move(key), std::move(value)});
    };
    add("Version", "Maker", m_pszMaker);
    add("Version", "Product", m_pszProduct);
    add("Version", "Version", m_pszVersion);
    add("Title", "Label", m_pszLabel);
    add("Title", "Model", m_pszModel);
    add("TargetNum", "Num", m_pszTargetNum);
    add("mode", "Type", m_pszType);
    add("FirmwareFlashWrite", "address", m_pszAddress);
    add("FirmwareFlashWrite", "writesize", m_pszWriteSize);
    add("DownLoadMode", "QueryMode", std::to_string(m_nQueryMode));
    add("DownLoadMode", "ResetMode", std::to_string(m_nResetMode));
    add("CheckData", "check1", std::to_string(m_nCheck1));
    add("CheckData", "check2", std::to_string(m_nCheck2));
    add("EndLabel", "Success", std::string(CutToUtf16Units(m_strSuccessText, kWideValueUnits)));
    add("EndLabel", "Error", std::string(CutToUtf16Units(m_strErrorText, kWideValueUnits)));
    // Entries 1 and 2 whatever Num says: they are the ones the program uses.
    for (std::size_t i = 0; i < 2 && i < m_ppszFileName.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        add("SourceName", "FileName" + n, m_ppszFileName[i]);
        add("ExtName", "ext" + n, m_ppszExt[i]);
        add("CheckLabelName", "LabelName" + n, m_ppszLabelName[i]);
    }
    return values;
}

bool Settings::SaveSettings() const
{
    // Without entries 1 and 2 nothing was loaded that could be written back.
    if (m_ppszFileName.size() < 2 || m_strSettingsPath.empty()) {
        return false;
    }
    // The whole save is one replacement of the file: it holds either the
    // values as they were or all the new ones, never a part of them, even
    // when the program dies in the middle. A value that cannot be stored
    // fails the save as a whole.
    platform::ProfileEdit edit(m_strSettingsPath);
    for (const SavedValue &saved : SavedValues()) {
        // A value seen only in part and not changed: the file's whole text
        // stays rather than the part that was read.
        if (!KeptAsInFile(saved.section, saved.key, saved.value)) {
            edit.Set(saved.section, saved.key, saved.value);
        }
    }
    return edit.Commit();
}

}  // namespace settings
