// The wizard's settings: everything that differs from one instrument model to
// another, read from one ini file and written back after a successful
// interactive update.
//
// One Settings object is owned by the wizard's view and used on its UI thread;
// while an update runs, its flow (flow/updater.h) holds a copy of the file
// names and writes the settings back from its worker thread after success;
// the view keeps the file-choice controls disabled meanwhile, so nothing
// changes under it.
//
// Texts are UTF-8. Every value read from the file is cut to 255 bytes at a
// character boundary, except the end page's texts (EndLabel Success and
// Error), which are wide values cut to 255 UTF-16 code units.
//
// Typical use by the view:
//
//   settings::Settings s;                      // everything empty, no entries
//   switch (s.Load(argument, settings::OwnProgramPath())) {
//   case settings::LoadResult::Loaded: break;
//   default:  // show text static_cast<uint32_t>(result) and quit
//   }
//   ... identity page: s.FillFileTexts(); bind m_strFileText1/2, m_nCheck1/2
//   ... check box clicked: s.SetEntrySelected(1 or 2, checked)
//   ... file dialog confirmed: s.StoreChosenPath(1 or 2, path)
//   ... update finished with 0 in interactive mode: s.SaveSettings()
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// The outcome of Load. The values of the failures are the numbers of the
// wizard's texts that say so (texts/wizard_strings.h).
enum class LoadResult : std::uint32_t {
    Loaded = 0,
    NoSettingsFile = 138,  // "There is no initialization file."
    NotCorrect = 137       // "The initialization file is not correct. "
};

// Room of every file-name buffer: a name of up to 255 bytes and its zero.
inline constexpr std::int32_t kFileNameBufferSize = 256;

// The tables always hold entries 1 and 2; entries above 2 are read (up to
// this many in all, the most a 32-bit selection mask can name) and unused.
inline constexpr std::int32_t kMaxTableEntries = 32;

// Bits of m_nSelectMask.
inline constexpr std::int32_t kSelectBootFile = 1;      // entry 1
inline constexpr std::int32_t kSelectFirmwareFile = 2;  // entry 2

// Whether the program may create and replace files in a folder (its own
// folder: FolderWritable; tests pass their own answer).
using FolderCheck = bool (*)(const std::string &folder);
bool FolderWritable(const std::string &folder);

class Settings {
public:
    // Initial values: numbers, check states and mask 0, texts empty, tables
    // empty, m_bInteractive 0.
    Settings() = default;
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // The whole load as the view's constructor does it: FindSettingsFile, the
    // identity keys, CheckSettingsIdentity, then every other value. argument is
    // the program's first command-line argument (nullopt when none was given),
    // programPath the program's own full path (OwnProgramPath()). On a failure
    // the object holds no entries and an empty selection; the caller shows the
    // text numbered by the result and ends the program.
    LoadResult Load(std::optional<std::string_view> argument, std::string_view programPath,
                    FolderCheck folderWritable = &FolderWritable);

    // Chooses the file: sets m_strSettingsPath (empty when none). With an
    // argument: absolute when it begins with "/", else relative to the
    // program's folder; it must end in ".ini" (case counts) and name an
    // existing file that is not a folder. Without one: the program's own ini
    // file (ProgramIniPath); when the program's folder is not writable, the
    // user's copy of it in UserSettingsFolder(), made from the installed
    // file on first use (kept as the installed file when no copy can be
    // made). The file chosen is written with the defaults when it does not
    // exist. A file that is there but is no regular file or cannot be read
    // is refused (false), and SettingsRefusal() says why.
    bool FindSettingsFile(std::optional<std::string_view> argument, std::string_view programPath,
                          FolderCheck folderWritable = &FolderWritable);

    // "<path>: <reason>" when the last FindSettingsFile refused a settings file
    // that is there but cannot be read (a FIFO, a device, no read
    // permission); empty otherwise.
    const std::string &SettingsRefusal() const { return m_settingsRefusal; }

    // Maker "KESTRALE", Product "Quillon", m_nVersion 200, tested in this order.
    bool CheckSettingsIdentity() const;

    // One value as text: the file's value, or defaultValue when the key is
    // missing or empty; cut to 255 bytes. *size, when given, receives the
    // recorded size of a buffer holding it: kFileNameBufferSize.
    std::string ReadSetting(const char *section, const char *key, const char *defaultValue,
                            std::int32_t *size = nullptr) const;

    // Writes one value to m_strSettingsPath (the file is replaced atomically).
    // Returns false, errno set, when it could not be written.
    bool WriteSetting(const char *section, const char *key, std::string_view value) const;

    // Writes every default, sections and keys in the documented order, in one
    // replacement of the file.
    bool WriteDefaultSettings() const;

    // Writes the current values back (after a successful interactive update)
    // in one replacement of the file: afterwards it holds either every new
    // value or, when this fails or the process dies meanwhile, the old file
    // unchanged. A value that was longer than its buffer when it was read
    // (255 bytes, 255 UTF-16 units for EndLabel) is written only when the
    // program changed it; otherwise the file keeps it whole. False (errno set) when a value cannot be stored as given
    // (EINVAL; then nothing is written) or the file could not be replaced.
    bool SaveSettings() const;

    // Whether the key's value in the file was longer than its read buffer,
    // so that the value held is only its beginning (names as the program
    // spells them: "SourceName", "FileName2").
    bool ValueWasCut(std::string_view section, std::string_view key) const;

    // Warnings for the numbers of the settings that are not wholly numbers
    // and were read as what their leading digits say ("[FirmwareFlashWrite]
    // address '0xZZ' is not a number; 0 is used"), then for those of
    // [DownLoadMode] that are not wholly numbers or are out of range and
    // were replaced by their defaults ("[DownLoadMode] ConfirmSeconds '-5'
    // is below 0; 120 is used"); empty when all are well-formed.
    std::vector<std::string> NumberWarnings() const;

    // --- File choice, without a window ---------------------------------------

    // m_strFileText1/2 from the file names of entries 1 and 2.
    void FillFileTexts();

    // A check box of entry 1 or 2 was set or cleared: its m_nCheck and its bit
    // of m_nSelectMask follow; the other bit stays. Returns the new mask.
    std::int32_t SetEntrySelected(int entry, bool selected);

    // The file dialog for entry 1 or 2 was confirmed with path: the entry's
    // file name becomes path when it fits the entry's recorded size with its
    // zero, else empty; the entry's shown text becomes path either way. The
    // selection is not changed. Returns whether the name was stored.
    bool StoreChosenPath(int entry, std::string_view path);

    // The file name of entry 1 or 2 (empty when the tables are empty); the
    // c_str() of the returned reference stays valid until the name changes.
    const std::string &FileName(int entry) const;

    // --- Values, with the names and in the order of the design ----------------
    std::string m_strSettingsPath;
    std::string m_strFileText1;  // shown name or chosen path of entry 1
    std::string m_strFileText2;  // of entry 2
    std::int32_t m_nCheck1 = 0;  // 1: entry 1 selected
    std::int32_t m_nCheck2 = 0;
    std::int32_t m_bInteractive = 0;  // 1 interactive, 0 automatic

    std::string m_pszMaker;
    std::string m_pszProduct;
    std::string m_pszVersion;
    std::string m_pszTargetNum;
    std::string m_pszLabel;
    std::string m_pszModel;
    std::string m_pszType;
    std::string m_pszAddress;
    std::string m_pszWriteSize;

    // Parallel tables, index 0 = entry 1 (boot file), 1 = entry 2 (firmware
    // file). After a successful Load they hold max(2, min(Num, 32)) entries.
    std::vector<std::string> m_ppszExt;
    std::vector<std::string> m_ppszCheck;
    std::vector<std::string> m_ppszLabelName;
    std::vector<std::string> m_ppszFileName;
    std::vector<std::int32_t> m_pnFileNameSize;

    std::string m_strSuccessText;
    std::string m_strErrorText;
    std::int32_t m_nVersion = 0;
    std::int32_t m_nTargetNum = 0;  // Num as read (the worker's loops use it)
    std::int32_t m_nQueryMode = 0;
    std::int32_t m_nResetMode = 0;
    // [DownLoadMode] ConfirmSeconds: how long to wait for the instrument to
    // come back after the reboot; 0 does not wait.
    std::int32_t m_nConfirmSeconds = 120;
    std::int32_t m_nFlashAddress = 0;
    std::int32_t m_nWriteSize = 0;
    std::int32_t m_nSelectMask = 0;

private:
    // A key whose value was cut when it was read, and what SaveSettings
    // wrote for it as it was loaded (filled at the end of Load).
    struct CutValue {
        std::string section;
        std::string key;
        std::string loaded;
    };

    // ReadSetting, telling whether the file's value was longer than the
    // buffer and thus cut.
    std::string ReadNarrow(const char *section, const char *key, const char *defaultValue, std::int32_t *size,
                           bool &cut) const;
    // ReadNarrow, remembering a cut value's key.
    std::string ReadKept(const char *section, const char *key, const char *defaultValue, std::int32_t *size = nullptr);
    struct SavedValue {
        std::string section;
        std::string key;
        std::string value;
    };
    // The keys and values of SaveSettings, in their order.
    std::vector<SavedValue> SavedValues() const;
    bool KeptAsInFile(std::string_view section, std::string_view key, std::string_view value) const;

    std::vector<CutValue> m_cutValues;
    // Warnings of the [DownLoadMode] numbers that took their defaults.
    std::vector<std::string> m_modeWarnings;

    std::string m_settingsRefusal;

    // A wide value (EndLabel): the file's value, even empty, or defaultValue
    // when the key is missing; cut to 255 UTF-16 code units.
    std::string ReadWideSetting(const char *section, const char *key, const char *defaultValue);
    bool ReadValues();
    // QueryMode, ResetMode and ConfirmSeconds of [DownLoadMode].
    void ReadModeNumbers();
    bool FormAutomaticNames();
    void Reset();
};

// The program's own full path from /proc/self/exe; empty when it cannot be read.
std::string OwnProgramPath();

// "<program folder>/<program file name with its extension, if any, replaced>.ini".
std::string ProgramIniPath(std::string_view programPath);

// Where a system-installed program keeps the user's settings file, with a
// trailing "/": $XDG_CONFIG_HOME/tidewell/ (when absolute), else
// $HOME/.config/tidewell/; "" when neither is known.
std::string UserSettingsFolder();

// Makes userPath's folders (mode 0700 for those created) and, when userPath
// does not exist yet, copies installedPath there (atomically). A missing
// installed file leaves userPath missing for the caller to fill. False when
// the folder cannot be made or the copy fails; an existing userPath is never
// touched.
bool PrepareUserCopy(const std::string &installedPath, const std::string &userPath);

// The program's folder with its trailing "/" ("" when the path has none).
std::string_view ProgramFolder(std::string_view programPath);

// The file dialog's filter for an extension:
// "<ext> Files(*.<ext>)|*.<ext>|All Files(*.*)|*.*||".
std::string FileDialogFilter(std::string_view extension);

}  // namespace settings
