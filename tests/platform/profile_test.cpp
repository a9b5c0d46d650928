/*
 * Reads and writes INI-style settings files through the pf_ profile functions and
 * platform::ProfileEdit, using real files in a temporary folder. A typical test stores exact
 * bytes, makes its calls, and then compares the whole file, so a change to any byte outside the
 * intended value shows up. Inode numbers tell a replaced file from an untouched one, and the
 * folder listing reveals leftover temporaries. Checks on errno set it to 0 first, so that a value
 * left by an earlier call cannot pass for the expected one.
 */
#include "platform/profile.h"
#include "platform/profile_edit.h"
#include "platform/profile_file.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class Profile : public testing::Test {
protected:
    // Only the name is made here. The file does not exist until a test stores or writes it, which
    // the tests for missing and new files rely on.
    void SetUp() override { path_ = (folder_ / "settings.ini").string(); }

    void Store(const std::string &text) const
    {
        // Binary mode keeps the CRLF bytes as given. The stream closes at the end of the function,
        // so the text is in the file before the test goes on.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string Load() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Reads a value while checking the buffer's bounds. The buffer has one char more than the size
    // passed on, filled with '#': for size 4 and the value KESTRALE it ends as K, E, S, zero, '#'.
    // The size must be at least 1, because the check for the terminator would fail where there is
    // no room for one.
    std::string Get(const char *section, const char *key, const char *fallback = "<default>",
                    std::uint32_t size = 256) const
    {
        std::vector<char> buffer(size + 1, '#');
        const std::uint32_t length = pf_get_profile_string(section, key, fallback, buffer.data(), size, path_.c_str());
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(buffer[size], '#') << "wrote past the buffer";
        return std::string(buffer.data(), length);
    }

    bool Write(const char *section, const char *key, const char *value) const
    {
        return pf_write_profile_string(section, key, value, path_.c_str()) != 0;
    }

    // The iteration order is unspecified, so the result can be compared directly only when one
    // entry is expected, as the tests here do.
    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Members are initialised in the order of declaration, and folder_ is bound through a call on
    // temp_, so temp_ must stay above it.
    testsupport::TempFolder temp_;
    const fs::path &folder_ = temp_.path();
    std::string path_;
};

// A file with most things a reader meets: byte order mark, CRLF, comments,
// a key before any section, quotes, blanks, duplicates, an unterminated last
// line.
const std::string kRich = "\xEF\xBB\xBF; settings for the tool\r\n"
                          "orphan=before any section\r\n"
                          "[Version]\r\n"
                          "Maker=KESTRALE\r\n"
                          "  product  =   Quillon   \r\n"
                          "Version=\"200\"\r\n"
                          "Quoted='single'\r\n"
                          "Mixed=\"a'\r\n"
                          "Inner=\"a\" and \"b\"\r\n"
                          "Empty=\r\n"
                          "EmptyQuoted=\"\"\r\n"
                          "; Commented=yes\r\n"
                          "NoEquals\r\n"
                          "Maker=second\r\n"
                          "\r\n"
                          "  [ Title ]  \r\n"
                          "Label = Firmware Update tool\r\n"
                          "[version]\r\n"
                          "Extra=in the duplicate section\r\n"
                          "[Text]\r\n"
                          "Utf8=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n"
                          "Number=  -42 apples\r\n"
                          "Word=abc\r\n"
                          "Last=no line end   ";

TEST_F(Profile, ReadsWithTheProfileRules)
{
    Store(kRich);
    struct Case {
        const char *section;
        const char *key;
        std::string expected;
    };
    // Names match without regard to case, and blanks around names and values are dropped. Quotes
    // go only as a matching outer pair: "a" and "b" loses its first and last quote, while the
    // value of Mixed, which opens and closes with different quotes, stays whole. Of two Maker keys
    // the first counts.
    const std::vector<Case> cases = {
        {"Version", "MAKER", "KESTRALE"},
        {"VERSION", "Product", "Quillon"},
        {"version", "version", "200"},
        {"Version", "Quoted", "single"},
        {"Version", "Mixed", "\"a'"},
        {"Version", "Inner", "a\" and \"b"},
        {"Version", "Empty", ""},
        {"Version", "EmptyQuoted", ""},
        {"Version", "Commented", "<default>"},
        {"Version", "; Commented", "<default>"},
        {"Version", "NoEquals", "<default>"},
        {"Version", "Extra", "<default>"},  // only the first [Version] counts
        {"title", "label", "Firmware Update tool"},
        {"Text", "Utf8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"Text", "Last", "no line end"},
        {"", "orphan", "<default>"},
        {"Missing", "Maker", "<default>"},
        {"Version", "Missing", "<default>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
}

TEST_F(Profile, CutsValuesAndDefaultsToTheBuffer)
{
    Store(kRich);
    // The value is three characters of three bytes each. Size 7 leaves 6 bytes beside the zero,
    // enough for two characters; size 6 leaves 5, so only one whole character fits; size 3 leaves
    // 2, so none does.
    EXPECT_EQ(Get("Text", "Utf8", "", 7), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(Get("Text", "Utf8", "", 6), "\xE6\x97\xA5");
    EXPECT_EQ(Get("Text", "Utf8", "", 3), "");
    EXPECT_EQ(Get("Version", "Maker", "", 4), "KES");
    EXPECT_EQ(Get("Version", "Maker", "", 1), "");
    // The default is cut by the same rule as a stored value: three chars and the zero.
    EXPECT_EQ(Get("Version", "Nothing", "abcdef", 4), "abc");
    EXPECT_EQ(Get("Version", "Nothing", nullptr), "");
    EXPECT_EQ(Get(nullptr, "Maker"), "<default>");
    EXPECT_EQ(Get("Version", nullptr), "<default>");

    char untouched = 'x';
    // With size 0 not even the terminator may be written. Get cannot test this, since it expects a
    // zero at the returned length, so the function is called directly.
    EXPECT_EQ(pf_get_profile_string("Version", "Maker", "", &untouched, 0, path_.c_str()), 0U);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(pf_get_profile_string("Version", "Maker", "", nullptr, 10, path_.c_str()), 0U);
}

TEST_F(Profile, MissingOrUnreadableFileGivesDefaults)
{
    // Nothing has been stored, so the path names no file.
    EXPECT_EQ(Get("Version", "Maker", "KESTRALE"), "KESTRALE");
    EXPECT_EQ(pf_get_profile_int("DownLoadMode", "ResetMode", 3, path_.c_str()), 3);
    EXPECT_EQ(pf_get_profile_string("a", "b", "dflt", nullptr, 0, nullptr), 0U);
    char buffer[8];
    // The result is the length of the default without its zero. A null path counts as a missing
    // file.
    EXPECT_EQ(pf_get_profile_string("a", "b", "dflt", buffer, sizeof buffer, nullptr), 4U);
    // A folder opens as no readable profile, so the default is used here too.
    EXPECT_EQ(pf_get_profile_string("a", "b", "dflt", buffer, sizeof buffer, folder_.c_str()), 4U);
    EXPECT_STREQ(buffer, "dflt");
}

TEST_F(Profile, ReadsIntegersAsDecimalNumbers)
{
    Store(kRich);
    struct Case {
        const char *section;
        const char *key;
        std::int32_t expected;
    };
    // Quotes are removed before the number is read, so "200" gives 200, and reading stops after
    // the digits of "-42 apples". A value without digits gives 0, whereas an empty value or a
    // missing key gives the default 77.
    const std::vector<Case> cases = {
        {"Version", "Version", 200}, {"Text", "Number", -42},    {"Text", "Word", 0},
        {"Version", "Empty", 77},    {"Version", "Missing", 77}, {"Nothing", "x", 77},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pf_get_profile_int(c.section, c.key, 77, path_.c_str()), c.expected) << c.key;
    }
}

TEST_F(Profile, WriteChangesOnlyTheValueAndKeepsEveryOtherByte)
{
    Store(kRich);
    // The names differ in case from those in the file; they match all the same, and the file keeps
    // its own spelling.
    ASSERT_TRUE(Write("VERSION", "product", "Other"));
    std::string expected = kRich;
    const std::string old_line = "  product  =   Quillon   \r\n";
    // The blanks before the value stay, while those after it go away with the old value.
    expected.replace(expected.find(old_line), old_line.size(), "  product  =   Other\r\n");
    EXPECT_EQ(Load(), expected);
    EXPECT_EQ(Get("Version", "Product"), "Other");

    // First of two equal keys; the duplicate section stays as it is.
    ASSERT_TRUE(Write("Version", "Maker", "Changed"));
    // 14 is the length of "Maker=KESTRALE". The search text includes the value, so it cannot hit
    // the second Maker line.
    expected.replace(expected.find("Maker=KESTRALE"), 14, "Maker=Changed");
    EXPECT_EQ(Load(), expected);
}

TEST_F(Profile, WriteAppendsKeysAfterTheLastKeyAndSectionsAtTheEnd)
{
    // The last line has no line end, so adding zz to [C] has to finish the z=3 line first. Added
    // lines take the CRLF already used in the file.
    Store("\xEF\xBB\xBF[A]\r\nx=1\r\n; about B\r\n\r\n[B]\r\n[C]\r\nz=3");
    // y lands right after x=1, ahead of the comment and the blank line, which stay next to [B].
    ASSERT_TRUE(Write("a", "y", "2"));
    // [B] holds no key yet, so the new one goes directly below its header.
    ASSERT_TRUE(Write("B", "w", "0"));
    ASSERT_TRUE(Write("C", "zz", "4"));
    ASSERT_TRUE(Write("New", "k1", "v1"));
    ASSERT_TRUE(Write("Newer", "k", "v"));
    // [New] is no longer the last section, so k2 must be inserted before [Newer] instead of at the
    // end of the file.
    ASSERT_TRUE(Write("New", "k2", "v2"));
    EXPECT_EQ(Load(), "\xEF\xBB\xBF[A]\r\nx=1\r\ny=2\r\n; about B\r\n\r\n[B]\r\nw=0\r\n[C]\r\nz=3\r\nzz=4\r\n"
                      "[New]\r\nk1=v1\r\nk2=v2\r\n[Newer]\r\nk=v\r\n");
}

TEST_F(Profile, NewFileTakesSectionsAndKeysInTheOrderOfWriting)
{
    ASSERT_TRUE(Write("Version", "Maker", "KESTRALE"));
    ASSERT_TRUE(Write("Title", "Model", "KX740"));
    // The writes alternate between two sections, so each section has to grow in its own place.
    for (const char *entry : {"1", "2"}) {
        ASSERT_TRUE(Write("SourceName", (std::string("FileName") + entry).c_str(), "f"));
        ASSERT_TRUE(Write("ExtName", (std::string("ext") + entry).c_str(), "e"));
    }
    ASSERT_TRUE(Write("Version", "Product", "Quillon"));
    // A file that starts out empty has no line ends to follow and gets plain newlines.
    EXPECT_EQ(Load(), "[Version]\nMaker=KESTRALE\nProduct=Quillon\n[Title]\nModel=KX740\n"
                      "[SourceName]\nFileName1=f\nFileName2=f\n[ExtName]\next1=e\next2=e\n");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});

    struct stat status {};
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    // The mask can be read only by setting another, so it is put back at once. It belongs to the
    // whole process: a file created by another thread in between would get the wrong mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022, for example, the file must have mode 0644, as an ordinarily created file
    // would.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// Many keys in one edit: the same text as the same writes one by one, made
// in one replacement of the file (one new inode, no temporary left).
TEST_F(Profile, EditWritesAllItsKeysInOneReplacement)
{
    // The same starting text as in the append test above, so the result can be held against that
    // of the single writes.
    Store("\xEF\xBB\xBF[A]\r\nx=1\r\n; about B\r\n\r\n[B]\r\n[C]\r\nz=3");
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    platform::ProfileEdit edit(path_);
    for (const auto &[section, key, value] : std::vector<std::array<const char *, 3>>{{"a", "y", "2"},
                                                                                      {"B", "w", "0"},
                                                                                      {"C", "zz", "4"},
                                                                                      {"New", "k1", "v1"},
                                                                                      {"Newer", "k", "v"},
                                                                                      {"New", "k2", "v2"},
                                                                                      {"A", "X", "changed"}}) {
        // The last entry, A/X, names the existing x=1, so it changes that line in place and adds
        // none.
        ASSERT_TRUE(edit.Set(section, key, value));
    }
    ASSERT_TRUE(edit.Commit());
    EXPECT_EQ(Load(), "\xEF\xBB\xBF[A]\r\nx=changed\r\ny=2\r\n; about B\r\n\r\n[B]\r\nw=0\r\n[C]\r\nz=3\r\n"
                      "zz=4\r\n[New]\r\nk1=v1\r\nk2=v2\r\n[Newer]\r\nk=v\r\n");
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The old file still exists while its replacement is made, so the two cannot share an inode
    // number. Equal numbers would mean a write in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});

    // An edit that changes nothing leaves the file alone.
    platform::ProfileEdit same(path_);
    // K1 matches k1 and the value is the same, so the commit has nothing to write and still
    // succeeds.
    ASSERT_TRUE(same.Set("New", "K1", "v1"));
    ASSERT_TRUE(same.Commit());
    struct stat unchanged {};
    ASSERT_EQ(::stat(path_.c_str(), &unchanged), 0);
    EXPECT_EQ(unchanged.st_ino, after.st_ino);
}

TEST_F(Profile, EditWithARefusedTextWritesNothing)
{
    Store("[A]\nx=1\n");
    platform::ProfileEdit edit(path_);
    EXPECT_TRUE(edit.Set("A", "x", "2"));
    EXPECT_FALSE(edit.Set("A", "y", "two\nlines"));
    // A later good text is accepted on its own, but does not clear the refusal: Commit still
    // fails.
    EXPECT_TRUE(edit.Set("B", "z", "3"));
    errno = 0;
    EXPECT_FALSE(edit.Commit());
    EXPECT_EQ(errno, EINVAL);
    // The valid change of x to 2 is dropped together with the refused text, so an edit is written
    // whole or not at all.
    EXPECT_EQ(Load(), "[A]\nx=1\n");

    // No path: refused, nothing created anywhere.
    platform::ProfileEdit nowhere("");
    // Set takes the text without looking at the path; the empty path is reported by Commit.
    ASSERT_TRUE(nowhere.Set("A", "x", "1"));
    errno = 0;
    EXPECT_FALSE(nowhere.Commit());
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Profile, RemovesKeysAndSections)
{
    Store("[A]\nx=1\ny=2\n; note\n[B]\nz=3\n[C]\n");
    // A null value deletes the key; a null key, used below, deletes the section with its header
    // and lines.
    ASSERT_TRUE(Write("A", "X", nullptr));
    // Removing what is not there counts as success, for keys and for sections.
    ASSERT_TRUE(Write("A", "missing", nullptr));
    ASSERT_TRUE(Write("b", nullptr, nullptr));
    ASSERT_TRUE(Write("nothing", nullptr, nullptr));
    // The note stands above the [B] header and so belongs to [A]; it survives the removal of [B].
    EXPECT_EQ(Load(), "[A]\ny=2\n; note\n[C]\n");
    EXPECT_TRUE(Write(nullptr, nullptr, nullptr));
}

TEST_F(Profile, RefusesTextsThatWouldNotReadBack)
{
    Store("[A]\nx=1\n");
    struct Case {
        const char *section;
        const char *key;
        const char *value;
    };
    // Each text would come back as something else. A line break could start a new section, x=y
    // would read as key x, ;x as a comment and [x] as a header, and outer blanks would be trimmed
    // away on reading.
    const std::vector<Case> cases = {
        {"A", "x", "1\n[Injected]\nk=v"},
        {"A", "x", "1\r"},
        {"A\n", "x", "1"},
        {"A", "x\ny", "1"},
        {"A", "x=y", "1"},
        {"A", "", "1"},
        {"A", ";x", "1"},
        {"A", "[x]", "1"},
        {" A", "x", "1"},
        {"A", "x ", "1"},
        {nullptr, "x", "1"},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_FALSE(Write(c.section, c.key, c.value)) << c.key;
        EXPECT_EQ(errno, EINVAL) << c.key;
    }
    EXPECT_EQ(pf_write_profile_string("A", "x", "1", nullptr), 0);
    EXPECT_EQ(Load(), "[A]\nx=1\n");
}

TEST_F(Profile, UnchangedWriteLeavesTheFileAlone)
{
    // The blanks around the equals sign are not part of the value, so writing 1 here is no change.
    Store("[A]\nx = 1\n");
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(Write("A", "X", "1"));
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Deleting from a missing file creates nothing.
    fs::remove(path_);
    // The key is absent already, so this succeeds without making a file.
    ASSERT_TRUE(Write("A", "x", nullptr));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Profile, WriteReplacesTheFileKeepingItsMode)
{
    Store("[A]\nx=1\n");
    // With the common mask of 022 a new file would get 0644, so 0640 shows that the mode was
    // carried over from the old file.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_TRUE(Write("A", "x", "2"));
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});
}

TEST_F(Profile, WriteGoesThroughASymbolicLink)
{
    const std::string real = (folder_ / "real.ini").string();
    {
        std::ofstream out(real);
        out << "[A]\nx=1\n";
    }
    // The link's target is relative, so it is resolved from the folder that holds the link.
    fs::create_symlink("real.ini", path_);
    ASSERT_TRUE(Write("A", "x", "2"));
    // Renaming a new file onto the link itself would have left a plain file here and real.ini
    // unchanged.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(Load(), "[A]\nx=2\n");
}

// Runs fn in a child process without root's rights (root passes every
// permission check), returning whether it reported success.
template <typename Function>
bool RunWithoutPrivileges(Function fn)
{
    // An ordinary user is already subject to permission checks, so fn can run in this process.
    if (::geteuid() != 0) {
        return fn();
    }
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the destructors or exit handlers it
    // shares with the test process.
    if (child == 0) {
        // The group must change first: once the user id is no longer root's, setgid would be
        // denied.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal, or one that could not drop its rights and exited with 2, counts
    // as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Profile, FailedWriteReportsAndKeepsTheOldFile)
{
    Store("[A]\nx=1\n");
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    // Without write permission on the folder no new file can be created or renamed there, although
    // the settings file itself stays readable.
    ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);
    const std::string path = path_;
    // A failed EXPECT inside a forked child would not reach this process, so the lambda folds the
    // result and errno into the value it returns.
    EXPECT_TRUE(RunWithoutPrivileges([&path] {
        errno = 0;
        const int result = pf_write_profile_string("A", "x", "2", path.c_str());
        return result == 0 && errno == EACCES;
    }));
    EXPECT_EQ(Load(), "[A]\nx=1\n");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});
}

TEST_F(Profile, UnreadableFileIsNeverReplaced)
{
    Store("[A]\nx=1\n");
    // Writable but not readable: a write that went ahead without the old text would lose [A].
    ASSERT_EQ(::chmod(path_.c_str(), 0222), 0);
    // Everyone may create files in the folder, so only the unreadable file stands in the way of a
    // replacement.
    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    const std::string path = path_;
    EXPECT_TRUE(RunWithoutPrivileges([&path] {
        errno = 0;
        const int result = pf_write_profile_string("B", "y", "2", path.c_str());
        return result == 0 && errno == EACCES;
    }));
    // Load needs read permission again when the test does not run as root.
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    EXPECT_EQ(Load(), "[A]\nx=1\n");
}

TEST_F(Profile, OversizedFileIsRefused)
{
    Store("[A]\nx=1\n");
    // Extends the file with zero bytes to one byte over the limit, leaving the valid text at its
    // start.
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(platform::kMaxProfileBytes + 1)), 0);
    // The key lies well within the limit, yet the file is refused as a whole and the default comes
    // back.
    EXPECT_EQ(Get("A", "x"), "<default>");
    errno = 0;
    EXPECT_FALSE(Write("A", "x", "2"));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(fs::file_size(path_), platform::kMaxProfileBytes + 1);
}

TEST_F(Profile, WritingADirectoryFails)
{
    errno = 0;
    EXPECT_EQ(pf_write_profile_string("A", "x", "1", folder_.c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace
