// Every result code from a simulator fault or an input: the code, the exact
// message shown, what the instrument holds afterwards, and that the link
// still serves a next call.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link/meterio.h"
#include "romfeed/romfeed.h"
#include "tests/romfeed/progress_recorder.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"

namespace romfeed_test {
namespace {

// Provokes the result codes one by one and checks what each leaves behind. A table gives every
// case simulator options, a call to make, the expected message and the expected state of flash or
// storage; one test body runs them all, makes a second call and then compares the instrument with
// that state. Faults come either from options or from a progress callback that stops the
// instrument at a chosen moment. Codes -4 and -5 need special surroundings, a memory limit and a
// file that reads short, and have their own tests at the end.
constexpr std::uint32_t kAddress = 0xC0000;
constexpr std::size_t kFlashFile = 200000;  // four blocks of 65536 at most
// Starts out as sys/main.bin. The three storage contents differ in length and pattern, so a file
// found under the wrong name is noticed.
const std::vector<std::uint8_t> kPrevious = Pattern(700, 9);
// Starts out as sys/backup2.bin, the file that a successful replacement deletes.
const std::vector<std::uint8_t> kOlder = Pattern(300, 8);
// The content sent by downloadFileEx.
const std::vector<std::uint8_t> kNew = Pattern(100, 5);

// From TempOnly to TargetReplaced the values follow the steps of downloadFileEx: store as temp,
// delete backup2, rename the target to backup2, copy temp to the target. A failing step leaves the
// state reached by the one before it.
enum class Holds {
    FlashUntouched,    // nothing written at kAddress
    FirstBlock,        // only the first 65536 bytes written
    FlashWritten,      // the whole file written
    StorageUntouched,  // target and backup2 as they were, nothing new
    TempOnly,          // new file as sys/temp.bin, the rest as it was
    Backup2Gone,       // temp, target unchanged, no backup2
    NoTarget,          // temp, previous target as backup2, no target
    TargetReplaced,    // new target, previous as backup2, temp kept
    NoStoredFile,      // nothing under the FPGA name
};

// Holds references only; the objects belong to the test body and outlive the call and its
// callbacks.
struct Fixture {
    SimSession &session;
    TempDir &files;
    ProgressRecorder &progress;
};

// One row of the table. The functions get the Fixture at run time, since neither the session nor
// the temporary directory exists when the table is built.
struct FaultCase {
    const char *name;
    // Not unique: -10 and -13 are each reached in two ways, which only the message tells apart.
    std::int32_t code;
    std::vector<std::string> options;
    std::function<std::int32_t(Fixture &)> run;
    // A function because some texts contain the path of the temporary directory.
    std::function<std::string(Fixture &)> message;  // empty text: none shown
    Holds holds;
    // Makes the test open a new connection for the next call, unless the instrument itself was
    // stopped.
    bool linkGone = false;  // the connection (or the instrument) went away
    // What the next call gives: 0, or the same code for a fault the
    // instrument keeps showing (the call then gets as far as before).
    std::int32_t nextResult = 0;
};

// Takes the id separately so that a case can pass one that does not exist.
std::int32_t Flash(Fixture &f, std::int32_t id, const std::string &file)
{
    return downloadFile(id, file.c_str(), kAddress, 65536, f.progress.window());
}

std::int32_t FlashFile(Fixture &f)
{
    return Flash(f, f.session.id(), (f.files.path() / "fw.bin").string());
}

// The target name and the extension agree here, so that the call gets past its name checks and
// reaches the storage commands.
std::int32_t Ex(Fixture &f)
{
    return downloadFileEx(f.session.id(), (f.files.path() / "new.bin").c_str(), "sys/main.bin", "bin",
                          f.progress.window());
}

// Local files ending in .xyz pass the name checks; the size of the chosen file decides how many
// pieces are sent.
std::int32_t Fpga(Fixture &f, const char *local)
{
    return downloadFPGAFile(f.session.id(), (f.files.path() / local).c_str(), "f/logic.xyz", "xyz",
                            f.progress.window());
}

// Stops the instrument when the n-th notice matching `wanted` arrives.
void StopAt(Fixture &f, Notice wanted, int n = 1)
{
    // The callback is stored and runs after this function has returned, and copies of it must
    // share one count, hence the shared pointer.
    auto seen = std::make_shared<int>(0);
    f.progress.on_notice([&f, wanted, n, seen](const Notice &notice) {
        // An empty text in the wanted notice matches any text, so a case can wait for a kind of
        // notice without naming its wording.
        const bool match = notice.code == wanted.code && notice.value == wanted.value &&
                           notice.recordKind == wanted.recordKind &&
                           (wanted.text.empty() || notice.text == wanted.text);
        // Counts matching notices only, and stops at exactly the n-th; later matches do not stop
        // it again.
        if (match && ++*seen == n) {
            // Stopping from inside the notice makes the step that follows it the first to fail.
            f.session.stop();
        }
    });
}

std::string Text(std::string text)
{
    return text;
}

std::string CommandSend(const std::string &command)
{
    // The status is always 9 here, because the cases using this lose a connection that worked
    // before; an unknown id gives 6 instead.
    return "Download data: Download command transmission error: comd=" + command + ". ret=9";
}

// The instrument answers its n-th status query, then hangs up: the command
// after that query is the first the library cannot send.
std::vector<std::string> HangUpAfterStatus(int n)
{
    return {"--hangup-after", "STATUS:ERROR?@" + std::to_string(n)};
}

// The instrument's reply is quoted in full, with its number and text, and not just the number.
std::string CommandStatus(const std::string &command, const std::string &reply)
{
    return "Download data: Download command execution error: comd=" + command + " Retmsg=" + reply + ".";
}

const std::vector<FaultCase> &Cases()
{
    // Built once, on the first call, and kept, so the reference handed out stays valid.
    static const std::vector<FaultCase> cases{
        {"PrepareNotSent",
         -1,
         {},
         [](Fixture &f) { return Flash(f, 1000, (f.files.path() / "fw.bin").string()); },
         [](Fixture &) {
             // Id 1000 was never opened, so not even the preparation is sent and the file does not
             // matter.
             return "Forwarding preparation: Command transmission error. comd=" + std::string(kPrepare) + " ret=6";
         },
         Holds::FlashUntouched},
        {"PrepareStatus",
         -2,
         {"--error-at", "*SRE@1=-222"},
         FlashFile,
         [](Fixture &) {
             return "Forwarding preparation: Command execution error. comd=" + std::string(kPrepare) +
                    " msg=-222,\"Data out of range\"";
         },
         Holds::FlashUntouched},
        {"FileMissing",
         -3,
         {},
         [](Fixture &f) { return Flash(f, f.session.id(), (f.files.path() / "none.bin").string()); },
         [](Fixture &f) { return "Download file: Open error.:" + (f.files.path() / "none.bin").string() + " errno=2"; },
         Holds::FlashUntouched},
        {"OffsetNotSent",
         -6,
         {},
         [](Fixture &f) {
             // This notice comes after the file is read and before the first offset, so that
             // offset is the command that cannot be sent.
             StopAt(f, N(PROGRESS_FILE_READ, 50));
             return FlashFile(f);
         },
         [](Fixture &) { return CommandSend(":FLASHROM:DIRECTWRITE:OFFSET #H000C0000"); },
         Holds::FlashUntouched,
         true},
        {"OffsetStatus",
         -7,
         {"--error-at", ":FLASHROM:DIRECTWRITE:OFFSET@2=-222"},
         FlashFile,
         [](Fixture &) {
             // The @2 picks the second offset command, 0xC0000 + 0x10000 = 0xD0000; by then the
             // first block is in flash, as the expected state says.
             return CommandStatus(":FLASHROM:DIRECTWRITE:OFFSET #H000D0000", "-222,\"Data out of range\"");
         },
         Holds::FirstBlock},
        {"LastPieceNotSent",
         -8,
         {},
         [](Fixture &f) {
             // The 300000 bytes go out in pieces of 131072. After two piece notices the third
             // piece, starting at 2 x 131072 = 262144, is the last one, which gives -8.
             StopAt(f, R(TRANSFER_PROGRESS_PIECE, ""), 2);
             return Fpga(f, "big.xyz");
         },
         [](Fixture &) { return Text("Download data: Send error. 262144 ret=9"); },
         Holds::NoStoredFile,
         true},
        {"EarlierPieceNotSent",
         -9,
         {},
         [](Fixture &f) {
             // After one notice the second piece fails, at 131072. More would follow it, so the
             // code is -9 and not -8.
             StopAt(f, R(TRANSFER_PROGRESS_PIECE, ""), 1);
             return Fpga(f, "big.xyz");
         },
         [](Fixture &) { return Text("Download data: Send error. 131072 ret=9"); },
         Holds::NoStoredFile,
         true},
        {"ImageFormat",
         -10,
         {},
         [](Fixture &f) {
             // The same binary file as elsewhere, but address 0 has it parsed as S-records, which
             // it is not.
             return downloadFile(f.session.id(), (f.files.path() / "fw.bin").c_str(), 0, 65536, f.progress.window());
         },
         [](Fixture &) { return Text("Download file: File format error"); },
         Holds::FlashUntouched},
        {"SinglePieceNotSent",
         -10,
         {},
         [](Fixture &f) {
             // The file is only 100 bytes, so its data fits in one piece and there is no piece
             // notice to wait for; this earlier notice is used instead. The code is the same as
             // for a format error, and the offset 0 in the message tells them apart.
             StopAt(f, T(PROGRESS_READ, "f/logic.xyz"));
             return Fpga(f, "small.xyz");
         },
         [](Fixture &) { return Text("Download data: Send error. 0 ret=9"); },
         Holds::NoStoredFile,
         true},
        {"DataStatusWithCarriageReturn",
         -11,
         {"--crlf"},
         FlashFile,
         [](Fixture &) { return Text("Download data: Execution error 0,\"No error\"\r."); },
         Holds::FirstBlock,
         false,
         -11},
        {"DumpEnableStatus",
         -12,
         {"--error-at", ":DUMPENABLE@1=-200"},
         FlashFile,
         [](Fixture &) {
             // The number shown is the instrument's own -200. The blocks were sent before the
             // read-back began, so the whole file is in flash.
             return Text("Verify beginning: Reading command transmission error: comd=:DUMPENABLE. ret=-200");
         },
         Holds::FlashWritten},
        // Preparation, then per block the offset and the data, each with its
        // status query, then :DUMPENABLE and its status query.
        {"DumpRequestNotSent", -13, HangUpAfterStatus(10), FlashFile,
         [](Fixture &) {
             // The count is 1 for the preparation, 4 x 2 for the blocks and 1 for :DUMPENABLE,
             // which makes 10. Changing the file length or the write size of these cases changes
             // this number.
             return Text("Verify inside: Reading command transmission error: "
                         "comd=:DUMPBIN? #H000C0000,200000,BYTE,0. ret=9");
         },
         Holds::FlashWritten, true},
        // Preparation, file name, file data, read name.
        {"FileReadRequestNotSent", -13, HangUpAfterStatus(4), Ex,
         [](Fixture &) {
             // The new file is already stored under its temporary name at this point, and the
             // previous target has not been touched.
             return Text("Verify inside: Reading command transmission error: comd=:FILE:READ:EXECute?. ret=9");
         },
         Holds::TempOnly, true},
        {"BlockHeaderLost",
         -14,
         {"--break-at", ":DUMPBIN?@1"},
         FlashFile,
         [](Fixture &) { return Text("Verify inside: Verify data header reception error: ret=9."); },
         Holds::FlashWritten,
         true},
        {"BlockLonger",
         -15,
         {"--readback-announce", "1"},
         FlashFile,
         [](Fixture &) {
             // The instrument announces one byte more than was sent, 200001 against 200000, and
             // that alone is refused before any comparison.
             return Text("Verify inside: Length disagreement of verify data: Rlen=200001 length=200000.");
         },
         Holds::FlashWritten,
         false,
         -15},
        {"BlockDataLost",
         -16,
         {"--break-readback-after", "1000"},
         FlashFile,
         [](Fixture &) { return Text("Verify inside: Verify data reception error: ret=9."); },
         Holds::FlashWritten,
         true,
         -16},
        {"FirstByteDiffers",
         -17,
         {"--corrupt-readback", "0"},
         FlashFile,
         [](Fixture &) { return Text("Verify error: The transmitted data is not corresponding to receive data. "); },
         Holds::FlashWritten,
         false,
         -17},
        {"ModeNotSent",
         -18,
         {},
         [](Fixture &f) {
             // For downloadFileEx this notice marks the end of a good comparison, so the first
             // storage command is the one that fails.
             StopAt(f, N(PROGRESS_VERIFY, 50));
             return Ex(f);
         },
         [](Fixture &) { return CommandSend(":FILE:MODE \"sys/backup2.bin\",\"RW\""); },
         Holds::TempOnly,
         true},
        {"ModeStatus",
         -19,
         {"--error-at", ":FILE:MODE=-256"},
         Ex,
         [](Fixture &) {
             // Until backup2 is deleted nothing is lost: the old target, the old backup and the
             // new temp file are all there.
             return CommandStatus(":FILE:MODE \"sys/backup2.bin\",\"RW\"", "-256,\"File name not found\"");
         },
         Holds::TempOnly},
        // downloadFileEx's four status queries up to the read-back (above),
        // then one per storage command: the fifth follows :FILE:MODE.
        {"DeleteNotSent", -20, HangUpAfterStatus(5), Ex,
         [](Fixture &) { return CommandSend(":FILE:DELETE \"sys/backup2.bin\""); }, Holds::TempOnly, true},
        {"DeleteStatus",
         -21,
         {"--error-at", ":FILE:DELETE=-256"},
         Ex,
         [](Fixture &) { return CommandStatus(":FILE:DELETE \"sys/backup2.bin\"", "-256,\"File name not found\""); },
         Holds::TempOnly},
        {"RenameTargetNotSent", -22, HangUpAfterStatus(6), Ex,
         [](Fixture &) { return CommandSend(":FILE:RENAME \"sys/main.bin\",\"backup2.bin\""); }, Holds::Backup2Gone,
         true},
        {"RenameTargetStatus",
         -23,
         {"--error-at", ":FILE:RENAME@1=-256"},
         Ex,
         [](Fixture &) {
             // The @1 picks the first rename. The old backup is already deleted, while the target
             // keeps its name and content.
             return CommandStatus(":FILE:RENAME \"sys/main.bin\",\"backup2.bin\"", "-256,\"File name not found\"");
         },
         Holds::Backup2Gone},
        {"CopyNotSent", -24, HangUpAfterStatus(7), Ex,
         [](Fixture &) { return CommandSend(":FILE:COPY \"sys/temp.bin\",\"sys/main.bin\""); }, Holds::NoTarget, true},
        {"CopyStatus",
         -25,
         {"--error-at", ":FILE:COPY=-256"},
         Ex,
         [](Fixture &) {
             // Between the rename and the copy no file has the target's name; the previous content
             // survives as backup2 and the new one as temp.
             return CommandStatus(":FILE:COPY \"sys/temp.bin\",\"sys/main.bin\"", "-256,\"File name not found\"");
         },
         Holds::NoTarget},
        {"RenameCopyNotSent", -26, HangUpAfterStatus(8), Ex,
         [](Fixture &) { return CommandSend(":FILE:RENAME \"sys/temp.bin\",\"backup1.bin\""); }, Holds::TargetReplaced,
         true},
        {"RenameCopyStatus",
         -27,
         {"--error-at", ":FILE:RENAME@2=-256"},
         Ex,
         [](Fixture &) {
             // The @2 picks the second rename, which comes after the copy. The target is already
             // the new file, although the call reports an error.
             return CommandStatus(":FILE:RENAME \"sys/temp.bin\",\"backup1.bin\"", "-256,\"File name not found\"");
         },
         Holds::TargetReplaced},
        {"FlashNameNotSent",
         -28,
         {},
         [](Fixture &) { return FlashWrite(1000, "sys/main.bin"); },
         [](Fixture &) { return Text("Command transmission error : :FLASh:WRITe:NAME ret=6"); },
         Holds::FlashUntouched},
        {"FlashNameStatus",
         -29,
         {"--error-at", ":FLASh:WRITe:NAME=-256"},
         [](Fixture &f) { return FlashWrite(f.session.id(), "sys/main.bin"); },
         [](Fixture &) { return Text("Command execution error : :FLASh:WRITe:NAME -256,\"File name not found\""); },
         Holds::FlashUntouched},
        // FlashWrite prepares nothing: the first status query follows the name.
        {"FlashExecuteNotSent", -30, HangUpAfterStatus(1),
         [](Fixture &f) { return FlashWrite(f.session.id(), "sys/main.bin"); },
         [](Fixture &) { return Text("Command transmission error : :FLASh:WRITe:EXECute ret=9"); },
         Holds::FlashUntouched, true},
        {"FlashExecuteStatus",
         -31,
         {"--error-at", ":FLASh:WRITe:EXECute=-200"},
         [](Fixture &f) { return FlashWrite(f.session.id(), "sys/main.bin"); },
         [](Fixture &) { return Text("Command execution error : :FLASh:WRITe:EXECute -200,\"Execution error\""); },
         Holds::FlashUntouched},
        {"FpgaStorageEnding",
         -32,
         {},
         [](Fixture &f) {
             // The storage name ends in .bin where the extension says xyz. This and the next four
             // cases are refused by code alone, with no message box, and leave the storage as it
             // was.
             return downloadFPGAFile(f.session.id(), (f.files.path() / "small.xyz").c_str(), "f/a.bin", "xyz",
                                     f.progress.window());
         },
         [](Fixture &) { return Text(""); },
         Holds::StorageUntouched},
        {"FpgaLocalEnding",
         -33,
         {},
         [](Fixture &f) {
             // Here the storage name fits and the local file, fw.bin, has the wrong ending.
             return downloadFPGAFile(f.session.id(), (f.files.path() / "fw.bin").c_str(), "f/a.xyz", "xyz",
                                     f.progress.window());
         },
         [](Fixture &) { return Text(""); },
         Holds::StorageUntouched},
        {"StorageExtension",
         -34,
         {},
         [](Fixture &f) {
             // The extension dat does not fit sys/main.bin, although the local file and the
             // storage name agree with each other.
             return downloadFileEx(f.session.id(), (f.files.path() / "new.bin").c_str(), "sys/main.bin", "dat",
                                   f.progress.window());
         },
         [](Fixture &) { return Text(""); },
         Holds::StorageUntouched},
        {"LocalWithoutExtension",
         -35,
         {},
         [](Fixture &f) {
             // A name without any extension has its own code, apart from one with the wrong
             // extension.
             return downloadFileEx(f.session.id(), (f.files.path() / "plain").c_str(), "sys/main.bin", "bin",
                                   f.progress.window());
         },
         [](Fixture &) { return Text(""); },
         Holds::StorageUntouched},
        {"LocalExtension",
         -36,
         {},
         [](Fixture &f) {
             return downloadFileEx(f.session.id(), (f.files.path() / "small.xyz").c_str(), "sys/main.bin", "bin",
                                   f.progress.window());
         },
         [](Fixture &) { return Text(""); },
         Holds::StorageUntouched},
        {"WriteSizeZero",
         -37,
         {},
         [](Fixture &f) {
             // A write size of 0 could never get through a file. Unlike the name checks, this one
             // does show a message.
             return downloadFile(f.session.id(), (f.files.path() / "fw.bin").c_str(), kAddress, 0, f.progress.window());
         },
         [](Fixture &) { return Text("Download parameter error: writeSize 0"); },
         Holds::FlashUntouched},
    };
    return cases;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

// Compares the instrument with the state a case expects. Storage cases compare the whole list of
// names, so a file left over or lost is noticed, not just wrong content.
void CheckHolds(const SimSession &session, Holds holds, const std::vector<std::uint8_t> &flashData)
{
    const std::vector<std::uint8_t> erased(flashData.size(), 0xFF);
    // Read for each state, but looked at in the flash cases only.
    const auto flash = session.flash(kAddress, flashData.size());
    switch (holds) {
    case Holds::FlashUntouched:
        EXPECT_EQ(flash, erased);
        break;
    case Holds::FirstBlock: {
        // The first 65536 bytes are the file's, the remaining 134464 still erased.
        std::vector<std::uint8_t> expected = erased;
        std::copy_n(flashData.begin(), 65536, expected.begin());
        EXPECT_EQ(flash, expected);
        break;
    }
    case Holds::FlashWritten:
        EXPECT_EQ(flash, flashData);
        break;
    case Holds::StorageUntouched:
        EXPECT_EQ(session.storage_names(), (std::vector<std::string>{"sys/backup2.bin", "sys/main.bin"}));
        EXPECT_EQ(session.stored("sys/main.bin"), kPrevious);
        EXPECT_EQ(session.stored("sys/backup2.bin"), kOlder);
        // New file under temp must not be there: these cases fail before anything is sent to
        // storage.
        break;
    case Holds::TempOnly:
        EXPECT_EQ(session.storage_names(),
                  (std::vector<std::string>{"sys/backup2.bin", "sys/main.bin", "sys/temp.bin"}));
        EXPECT_EQ(session.stored("sys/main.bin"), kPrevious);
        EXPECT_EQ(session.stored("sys/backup2.bin"), kOlder);
        EXPECT_EQ(session.stored("sys/temp.bin"), kNew);
        break;
    case Holds::Backup2Gone:
        EXPECT_EQ(session.storage_names(), (std::vector<std::string>{"sys/main.bin", "sys/temp.bin"}));
        // The previous content is still under the target's own name, so the instrument has a
        // complete target.
        EXPECT_EQ(session.stored("sys/main.bin"), kPrevious);
        break;
    case Holds::NoTarget:
        EXPECT_EQ(session.storage_names(), (std::vector<std::string>{"sys/backup2.bin", "sys/temp.bin"}));
        // The previous target, not the older backup, is what backup2 must now hold.
        EXPECT_EQ(session.stored("sys/backup2.bin"), kPrevious);
        EXPECT_EQ(session.stored("sys/temp.bin"), kNew);
        break;
    case Holds::TargetReplaced:
        EXPECT_EQ(session.storage_names(),
                  (std::vector<std::string>{"sys/backup2.bin", "sys/main.bin", "sys/temp.bin"}));
        // Both were replaced: the copy put the new content under the target's name, and the rename
        // before it made the previous target the backup.
        EXPECT_EQ(session.stored("sys/main.bin"), kNew);
        EXPECT_EQ(session.stored("sys/backup2.bin"), kPrevious);
        break;
    case Holds::NoStoredFile: {
        const auto names = session.storage_names();
        // Looks for the one name only, since the transfer broke off in the middle of its data.
        EXPECT_EQ(std::count(names.begin(), names.end(), "f/logic.xyz"), 0);
        break;
    }
    }
}

TEST_P(FaultMatrix, CodeMessageInstrumentAndNextCall)
{
    const FaultCase &c = GetParam();
    // Storage is filled in advance for all cases; the flash cases simply do not look at it.
    SimSession session(c.options, {{"sys/main.bin", kPrevious}, {"sys/backup2.bin", kOlder}});
    TempDir files;
    const auto flashData = Pattern(kFlashFile, 21);
    // All local files are made for each case, whichever of them its call uses.
    files.write("fw.bin", flashData);
    files.write("new.bin", kNew);
    files.write("plain", kNew);
    files.write("big.xyz", Pattern(300000, 22));
    files.write("small.xyz", Pattern(100, 23));
    const auto next = files.write("next.bin", Pattern(1000, 24));
    const bool flashCase =
        c.holds == Holds::FlashUntouched || c.holds == Holds::FirstBlock || c.holds == Holds::FlashWritten;
    // Flash and storage transfers send different kinds of notices, so the recorder is told which
    // to expect.
    ProgressRecorder progress(!flashCase);
    Fixture f{session, files, progress};
    MessageCapture boxes;

    EXPECT_EQ(c.run(f), c.code);
    // Asked for after the call, as the text may need the Fixture; an empty one means that no box
    // may appear at all.
    const std::string expected = c.message(f);
    if (expected.empty()) {
        EXPECT_TRUE(boxes.boxes().empty());
    } else {
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{expected});
        for (const auto &box : boxes.boxes()) {
            EXPECT_EQ(box.caption, "romfeed");
            EXPECT_EQ(box.style, PF_MB_OK | PF_MB_ICONWARNING);
        }
    }
    // Removes a callback set by StopAt, so that it cannot act during the rest of the test.
    progress.on_notice(nullptr);
    // A failure up to the comparison ends the stream at the failing step:
    // never the final 50 (the storage commands come after it).
    for (const Notice &notice : progress.notices()) {
        // The codes from -1 to -17 belong to steps up to the comparison and are checked; from -18
        // down the final 50 is allowed, and ModeNotSent even waits for it.
        EXPECT_FALSE(c.code >= -17 && notice.code == PROGRESS_VERIFY && notice.value == 50 && notice.recordKind < 0);
    }

    // The next call: on the same connection, or on a new one when the
    // instrument dropped it; when the instrument itself went away, every
    // further call fails cleanly.
    if (session.stopped()) {
        // With nobody at the other end the very first command, the preparation, fails, hence -1.
        EXPECT_EQ(downloadFile(session.id(), next.c_str(), 0x800000, 512, nullptr), -1);
    } else {
        const std::int32_t id = c.linkGone ? session.connect() : session.id();
        ASSERT_GE(id, 0);
        // A capture of its own keeps boxes of the next call apart from those already checked.
        MessageCapture nextBoxes;
        // Some options stay in force for the whole session: with --crlf, for example, the next
        // call fails with -11 again.
        EXPECT_EQ(downloadFile(id, next.c_str(), 0x800000, 512, nullptr), c.nextResult);
        if (id != session.id()) {
            // Closes only the additional connection opened above, not the session's own.
            MioFinish(id);
        }
        session.stop();
        if (c.nextResult == 0) {
            // Checked only when the next call was meant to succeed; otherwise it may have stopped
            // part of the way through.
            EXPECT_EQ(session.flash(0x800000, 1000), Pattern(1000, 24));
        }
    }
    // Comes after the next call, so it also shows that this call did not disturb what the fault
    // left. The two do not overlap: the first file ends before 0xC0000 + 200000 = 0xF0D40, the
    // next begins at 0x800000.
    CheckHolds(session, c.holds, flashData);
}

// The sign is dropped because a test name cannot contain a minus. The case's name is added since
// some codes occur twice: OffsetNotSent becomes Code6_OffsetNotSent.
INSTANTIATE_TEST_SUITE_P(Codes, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const auto &p) { return "Code" + std::to_string(-p.param.code) + "_" + p.param.name; });

// Memory that cannot be had: a child process with little address space asks
// for a file far larger than that.
TEST(FaultMatrixMemory, BufferNotObtained)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves its shadow memory beyond any address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizer reserves its shadow memory beyond any address-space limit";
#endif
#endif
    SimSession session;
    TempDir files;
    const auto big = files.path() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        // Seeking to 0x7FFFFFFE and writing one byte gives a length of 0x7FFFFFFF, the largest
        // that fits in 32 signed bits, without writing the bytes before it.
        out.seekp(0x7FFFFFFF - 1);
        out.put('\0');
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The limit is set in a child so that this process, which runs the remaining tests, keeps its
    // memory.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        MessageCapture boxes;
        // The parent's connection, inherited: an instrument takes one at a time.
        const std::int32_t id = session.id();
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        // Lowers the soft limit only; getrlimit above supplies the hard limit, which stays as it
        // is.
        limit.rlim_cur = 1024ull * 1024 * 1024;  // 1 GiB: far below the 2 GiB file
        ::setrlimit(RLIMIT_AS, &limit);
        const std::int32_t result = downloadFile(id, big.c_str(), kAddress, 65536, nullptr);
        std::string report = std::to_string(result) + "|" + (boxes.texts().empty() ? "" : boxes.texts()[0]);
        // The outcome goes back through the pipe, since a failed expectation in the child would
        // not be counted by the parent. The _exit after it skips destructors, so the child does
        // not take down the session and the files the parent still uses.
        [[maybe_unused]] auto n = ::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    // Reading ends when no process holds the write end any more. That is why the parent closes its
    // own copy first; with it open, this loop would wait for ever.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The code and the message in one string; an empty report would mean that the child died
    // before it could write.
    EXPECT_EQ(report, "-4|Download file: Memory allocate error.");
    // The link is still good for this process's connection.
    EXPECT_EQ(downloadFile(session.id(), (files.write("n.bin", Pattern(100))).c_str(), 0x1000, 64, nullptr), 0);
    session.stop();
    // The failed call wrote nothing at its address, and the small file went to 0x1000.
    EXPECT_EQ(session.flash(kAddress, 16), std::vector<std::uint8_t>(16, 0xFF));
}

// A file whose length the system reports larger than what it can read
// (a sysfs attribute: 4096 bytes by its length, a line when read).
TEST(FaultMatrixShortRead, FewerBytesThanTheLength)
{
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        // The attribute depends on the kernel, so its absence is no failure.
        GTEST_SKIP() << path << " is not there";
    }
    // Read in advance because the line's length varies between systems, and the message must name
    // the number of bytes really obtained.
    const std::string content((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    SimSession session;
    MessageCapture boxes;
    // Fewer bytes than announced is an error of its own, -5; the file is not sent in a shortened
    // form.
    EXPECT_EQ(downloadFile(session.id(), path.c_str(), kAddress, 65536, nullptr), -5);
    EXPECT_EQ(boxes.texts(),
              std::vector<std::string>{"Download file: Read error length disagreement. Read length = " +
                                       std::to_string(content.size()) + " . Length  that wants to read = 4096."});
    TempDir files;
    EXPECT_EQ(downloadFile(session.id(), files.write("n.bin", Pattern(100)).c_str(), 0x1000, 64, nullptr), 0);
    session.stop();
    EXPECT_EQ(session.flash(kAddress, 16), std::vector<std::uint8_t>(16, 0xFF));
}

}  // namespace
}  // namespace romfeed_test
