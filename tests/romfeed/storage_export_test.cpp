// downloadFileEx and downloadFPGAFile through the real link and the
// simulated instrument's file storage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// Separate suites, so that the transport appears in the test name, as in Transports/DownloadFileEx
// with the ending /vxi11.
class DownloadFileEx : public OnEachTransport {};
ROMFEED_ON_EACH_TRANSPORT(DownloadFileEx);

class DownloadFPGAFile : public OnEachTransport {};
ROMFEED_ON_EACH_TRANSPORT(DownloadFPGAFile);

class DownloadBootFile : public OnEachTransport {};
ROMFEED_ON_EACH_TRANSPORT(DownloadBootFile);

// The storage stream up to the stored file's read-back: pieces of 131072
// bytes give a kind-1 record each but the last.
std::vector<Notice> StorageStream(const std::string &localPath, std::size_t fileLength, const std::string &storageName,
                                  std::vector<float> fractions)
{
    // The storage name here is the file actually written, which for downloadFileEx is the
    // temporary one and not the target.
    std::vector<Notice> out{N(PROGRESS_PREPARE, 0), N(PROGRESS_PREPARE, 50), T(PROGRESS_FILE_READ, localPath),
                            N(PROGRESS_WRITE, static_cast<std::intptr_t>(fileLength)), T(PROGRESS_READ, storageName)};
    // No fractions means that the block went out in one piece, which leaves just the closing
    // record.
    for (float fraction : fractions) {
        out.push_back(R(TRANSFER_PROGRESS_PIECE, storageName, fraction));
    }
    out.push_back(R(TRANSFER_PROGRESS_DONE, storageName));
    out.push_back(T(PROGRESS_STORED, storageName));
    out.push_back(T(PROGRESS_READ_REQUESTED, storageName));
    // After PROGRESS_READ_REQUESTED the codes that carried a name and a record carry numbers.
    out.push_back(N(PROGRESS_READ, 120));
    out.push_back(N(PROGRESS_VERIFY, 50));
    return out;
}

// Follows one replacement from the local file to the final names, with three different contents so
// that each stored file can be traced to its origin.
TEST_P(DownloadFileEx, ReplacesTheTargetAndRotatesBackups)
{
    const auto previous = Pattern(700, 9);
    const auto olderBackup = Pattern(300, 8);
    SimSession session({}, {{"sys/main.bin", previous}, {"sys/backup2.bin", olderBackup}}, transport());
    TempDir files;
    const auto data = Pattern(100, 5);
    const auto path = files.write("fw/new.BIN", data);
    std::string windowsStyle = path.string();
    // A local path with backslashes must be accepted; the notice checked below shows it with
    // forward slashes.
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    ProgressRecorder progress(true);
    MessageCapture boxes;

    EXPECT_EQ(downloadFileEx(session.id(), windowsStyle.c_str(), "sys/main.bin", "bin", progress.window()), 0);
    EXPECT_TRUE(boxes.boxes().empty());
    // 100 bytes and their header fit into one piece of 131072, so no fraction is expected.
    EXPECT_EQ(progress.notices(), StorageStream(path.string(), 100, "sys/temp.bin", {}));
    session.stop();

    // The order protects the old file: the new data is written as temp.bin and read back before a
    // name changes. Then backup2.bin goes, the old target takes its name, the target is made as a
    // copy of temp.bin, and temp.bin itself becomes backup1.bin.
    EXPECT_EQ(ReceivedCommands(session), (std::vector<std::string>{
                                             kPrepare,
                                             ":FILE:WRITe:NAME \"sys/temp.bin\"",
                                             ":FILE:WRITe:EXECUTE #3100<100 bytes>",
                                             ":FILE:READ:NAME \"sys/temp.bin\"",
                                             ":FILE:READ:EXECute?",
                                             ":FILE:MODE \"sys/backup2.bin\",\"RW\"",
                                             ":FILE:DELETE \"sys/backup2.bin\"",
                                             ":FILE:RENAME \"sys/main.bin\",\"backup2.bin\"",
                                             ":FILE:COPY \"sys/temp.bin\",\"sys/main.bin\"",
                                             ":FILE:RENAME \"sys/temp.bin\",\"backup1.bin\"",
                                         }));
    EXPECT_EQ(session.storage_names(),
              (std::vector<std::string>{"sys/backup1.bin", "sys/backup2.bin", "sys/main.bin"}));
    EXPECT_EQ(session.stored("sys/main.bin"), data);
    // backup1.bin holds the new data, not the old: it is the renamed temporary file. The replaced
    // content is in backup2.bin, and the older backup is gone.
    EXPECT_EQ(session.stored("sys/backup1.bin"), data);
    EXPECT_EQ(session.stored("sys/backup2.bin"), previous);
}

// One combination of extension list, local name and storage path, with the result it must give: 0
// for a transfer, or the code of the check that refused it.
struct ExtensionCase {
    const char *name;
    const char *extensions;
    const char *localName;
    const char *storagePath;
    std::int32_t result;
};

class DownloadFileExExtensions : public ::testing::TestWithParam<ExtensionCase> {};

// Refusals send nothing and show nothing; passes go on to the transfer.
TEST_P(DownloadFileExExtensions, CheckedBeforeAnythingIsSent)
{
    const ExtensionCase &c = GetParam();
    // "sys/main" is there for the cases whose target has no extension, since a transfer that
    // passes the check renames an existing target.
    SimSession session({},
                       {{"sys/main.bin", Pattern(10)}, {"sys/main", Pattern(10)}, {"sys/backup2.bin", Pattern(10)}});
    TempDir files;
    const auto path = files.write(c.localName, Pattern(64, 2));
    MessageCapture boxes;

    EXPECT_EQ(downloadFileEx(session.id(), path.c_str(), c.storagePath, c.extensions, nullptr), c.result);
    // Unlike the parameter errors with -37, these refusals show no box.
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    if (c.result != 0) {
        EXPECT_TRUE(Received(session).empty());
    }
}

// Being in the list is not enough: with "dat,bin", new.dat for main.bin gives -34 although both
// extensions are listed, while new.bin for main.bin passes. A blank belongs to its item, so "bin,
// dat" holds " dat" and does not match main.dat. A local name with no extension gives -35 and one
// with another extension -36, yet a target without an extension passes with either kind of local
// name.
INSTANTIATE_TEST_SUITE_P(
    Lists, DownloadFileExExtensions,
    ::testing::Values(ExtensionCase{"SameExtensionAnyCase", "bin", "new.BIN", "sys/main.bin", 0},
                      ExtensionCase{"LastItemMatchesStorageOnly", "dat,bin", "new.dat", "sys/main.bin", -34},
                      ExtensionCase{"LocalWithoutExtension", "bin", "new", "sys/main.bin", -35},
                      ExtensionCase{"LocalOtherExtension", "bin", "new.txt", "sys/main.bin", -36},
                      ExtensionCase{"NeitherHasOne", "xyz", "new", "sys/main", 0},
                      ExtensionCase{"StorageWithoutExtension", "bin", "new.BIN", "sys/main", 0},
                      ExtensionCase{"BlankAfterCommaIsPartOfTheItem", "bin, dat", "new.dat", "sys/main.dat", -34},
                      ExtensionCase{"SecondItemMatchesBoth", "dat,bin", "new.bin", "sys/main.bin", 0}),
    [](const auto &p) { return std::string(p.param.name); });

// The injected error hits the first command that touches the backups, after temp.bin has been
// written and read back.
TEST_P(DownloadFileEx, ErrorAfterModeLeavesEveryNameAsItWas)
{
    const auto previous = Pattern(700, 9);
    const auto olderBackup = Pattern(300, 8);
    // The option makes the simulator report -256 at :FILE:MODE; the box below must quote both that
    // command and the instrument's answer.
    SimSession session({"--error-at", ":FILE:MODE=-256"},
                       {{"sys/main.bin", previous}, {"sys/backup2.bin", olderBackup}}, transport());
    TempDir files;
    const auto data = Pattern(100, 5);
    const auto path = files.write("new.bin", data);
    MessageCapture boxes;

    EXPECT_EQ(downloadFileEx(session.id(), path.c_str(), "sys/main.bin", "bin", nullptr), -19);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Download data: Download command execution error: "
                                                      "comd=:FILE:MODE \"sys/backup2.bin\",\"RW\" "
                                                      "Retmsg=-256,\"File name not found\"."});
    session.stop();
    // The temporary file stays behind with the complete new data, while target and backup keep
    // their old contents.
    EXPECT_EQ(session.storage_names(), (std::vector<std::string>{"sys/backup2.bin", "sys/main.bin", "sys/temp.bin"}));
    EXPECT_EQ(session.stored("sys/main.bin"), previous);
    EXPECT_EQ(session.stored("sys/backup2.bin"), olderBackup);
    EXPECT_EQ(session.stored("sys/temp.bin"), data);
}

// This export writes straight to the given name, so there is no temporary file, no backup and no
// rename among the expected commands.
TEST_P(DownloadFPGAFile, WritesTheNamedFileAndVerifiesIt)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto data = Pattern(300000, 6);
    const auto path = files.write("logic.xyz", data);
    ProgressRecorder progress(true);
    MessageCapture boxes;

    // The ending is compared without regard to case, but the name is sent and stored as given,
    // with XYZ in capitals.
    EXPECT_EQ(downloadFPGAFile(session.id(), path.c_str(), "fpga/logic.XYZ", "xyz", progress.window()), 0);
    EXPECT_TRUE(boxes.boxes().empty());
    // 28-byte header: 300028 block bytes, fractions 131072/300028 and
    // 262144/300028.
    EXPECT_EQ(progress.notices(),
              StorageStream(path.string(), 300000, "fpga/logic.XYZ",
                            {static_cast<float>(131072.0L / 300028.0L), static_cast<float>(262144.0L / 300028.0L)}));
    session.stop();
    // In #6300000 the 6 is the number of digits that follow and 300000 the length. With
    // :FILE:WRITe:EXECUTE and a space, 20 characters, these 8 make up the header of 28 bytes.
    EXPECT_EQ(ReceivedCommands(session),
              (std::vector<std::string>{kPrepare, ":FILE:WRITe:NAME \"fpga/logic.XYZ\"",
                                        ":FILE:WRITe:EXECUTE #6300000<300000 bytes>",
                                        ":FILE:READ:NAME \"fpga/logic.XYZ\"", ":FILE:READ:EXECute?"}));
    EXPECT_EQ(session.storage_names(), std::vector<std::string>{"fpga/logic.XYZ"});
    EXPECT_EQ(session.stored("fpga/logic.XYZ"), data);
}

// The edge where the block is an exact multiple of the piece size: the second piece is full but
// also the last, so it gives the closing record and no fraction of 1.
TEST_P(DownloadFPGAFile, BlockOfTwoPiecesGivesOneRecordOfOneHalf)
{
    SimSession session({}, {}, transport());
    TempDir files;
    // 262144 block bytes: 28-byte header and 262116 file bytes.
    const auto data = Pattern(262116, 6);
    const auto path = files.write("logic.xyz", data);
    ProgressRecorder progress(true);

    EXPECT_EQ(downloadFPGAFile(session.id(), path.c_str(), "logic.xyz", "xyz", progress.window()), 0);
    // 131072 / 262144 is exactly 0.5, so comparing floats for equality holds without rounding.
    EXPECT_EQ(progress.notices(), StorageStream(path.string(), 262116, "logic.xyz", {0.5f}));
}

// Uses the same length as the test with a window, so the block again takes three pieces, now with
// nobody to notify.
TEST_P(DownloadFPGAFile, NullWindowGivesTheSameResultAndStorage)
{
    SimSession session({}, {}, transport());
    TempDir files;
    const auto data = Pattern(300000, 6);
    const auto path = files.write("logic.xyz", data);
    MessageCapture boxes;

    EXPECT_EQ(downloadFPGAFile(session.id(), path.c_str(), "logic.xyz", "xyz", nullptr), 0);
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    EXPECT_EQ(session.stored("logic.xyz"), data);
}

// Like ExtensionCase, but for downloadFPGAFile, which takes a single ending instead of a list.
struct EndingCase {
    const char *name;
    const char *extension;
    const char *localName;
    const char *storagePath;
    std::int32_t result;
};

class DownloadFPGAFileEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(DownloadFPGAFileEndings, CheckedBeforeAnythingIsSent)
{
    const EndingCase &c = GetParam();
    SimSession session;
    TempDir files;
    const auto path = files.write(c.localName, Pattern(40, 1));
    MessageCapture boxes;

    EXPECT_EQ(downloadFPGAFile(session.id(), path.c_str(), c.storagePath, c.extension, nullptr), c.result);
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    if (c.result != 0) {
        EXPECT_TRUE(Received(session).empty());
    } else {
        // A result of 0 must also mean that the bytes arrived under exactly the name given.
        EXPECT_EQ(session.stored(c.storagePath), Pattern(40, 1));
    }
}

// The end of the name is compared, not what follows a full stop: "f/axyz" passes for "xyz". An
// extension given as ".xyz" is refused with -32 even for "f/a.xyz". When both names are wrong, the
// storage name decides, so the result is -32 and not -33.
INSTANTIATE_TEST_SUITE_P(Endings, DownloadFPGAFileEndings,
                         ::testing::Values(EndingCase{"CaseIgnored", "xyz", "a.xyz", "f/a.XYZ", 0},
                                           EndingCase{"StorageOtherEnding", "xyz", "a.xyz", "f/a.bin", -32},
                                           EndingCase{"StorageCheckedFirst", "xyz", "a.txt", "f/a.bin", -32},
                                           EndingCase{"NoFullStopNeeded", "xyz", "a.xyz", "f/axyz", 0},
                                           EndingCase{"LeadingFullStopNeverMatches", ".xyz", "a.xyz", "f/a.xyz", -32},
                                           EndingCase{"LocalOtherEnding", "xyz", "a.bin", "f/a.xyz", -33}),
                         [](const auto &p) { return std::string(p.param.name); });

// The export succeeds without looking at its arguments: a missing file, a null path and the
// connection number -1 give 0 as well.
TEST_P(DownloadBootFile, ReturnsZeroAndSendsNothing)
{
    SimSession session({}, {}, transport());
    ProgressRecorder progress(false);
    MessageCapture boxes;
    EXPECT_EQ(downloadBootFile(session.id(), "/no/such/file", 0xC0000, 0, progress.window()), 0);
    EXPECT_EQ(downloadBootFile(-1, nullptr, 0, 0, nullptr), 0);
    EXPECT_TRUE(progress.notices().empty());
    EXPECT_TRUE(boxes.boxes().empty());
    session.stop();
    // Not even the set-up command goes out, which the other exports send first.
    EXPECT_TRUE(Received(session).empty());
}

}  // namespace
}  // namespace romfeed_test
