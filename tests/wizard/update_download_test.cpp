// The update worker with the real download library against the simulated
// instrument: the messages in order, the files in flash, and the stop after
// a failed file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"
#include "tests/support/temp_folder.h"
#include "tests/wizard/message_recorder.h"
#include "tests/wizard/run_program.h"
#include "wizard/identification.h"
#include "wizard/update_job.h"

namespace {

using testsupport::Finished;
using testsupport::Message;
using testsupport::MessageRecorder;
using testsupport::Progress;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::TempFolder;
using testsupport::WriteFile;

constexpr std::int32_t kFlashAddress = 0x000C0000;
constexpr std::int32_t kWriteSize = 65536;

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Text S-records as srec_cat writes them, turned into the binary form the
// boot loader reads: the type digit as a byte, then the hexadecimal pairs.
std::string BinaryRecords(const std::string &text)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() < 2 || line[0] != 'S') {
            continue;
        }
        out += static_cast<char>(line[1] - '0');
        for (std::size_t i = 2; i + 1 < line.size(); i += 2) {
            out += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        }
    }
    return out;
}

// The download library's messages for one file of `length` bytes written in
// blocks of kWriteSize and read back in one piece.
std::vector<Message> DownloadStream(std::size_t length)
{
    const std::size_t blocks = (length + kWriteSize - 1) / kWriteSize;
    std::vector<Message> stream = {Progress(PROGRESS_PREPARE, 50), Progress(PROGRESS_FILE_READ, 50)};
    for (std::size_t i = 0; i < blocks; ++i) {
        stream.push_back(Progress(PROGRESS_WRITE, static_cast<std::intptr_t>(300 / blocks)));
    }
    stream.push_back(Progress(PROGRESS_READ, 120));
    stream.push_back(Progress(PROGRESS_VERIFY, 50));
    return stream;
}

class UpdateDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The package of the firmware file, by GNU tar: model first, then the firmware.
        WriteFile(folder / "pkg/ModelInfo.txt", "KX740\n");
        WriteFile(folder / "pkg/firmware.bin", Pattern(90000, 1));
        ASSERT_EQ(RunProgram({"tar", "--format=gnu", "-cf", firmware, "-C", folder / "pkg", "ModelInfo.txt",
                              "firmware.bin"}),
                  0);
        // The boot file: S-records by srec_cat in their binary form. Not an
        // archive, so its model comes from the program's ini file.
        WriteFile(folder / "boot.raw", Pattern(3000, 2));
        ASSERT_EQ(RunProgram({"srec_cat", folder / "boot.raw", "-binary", "-o", folder / "boot.srec", "-motorola",
                              "-execution-start-address=0x100"}),
                  0);
        WriteFile(boot, BinaryRecords(ReadFile(folder / "boot.srec")));
        WriteFile(program + ".ini", "[Title]\nModel=KX740\n");

        const wizard::IdentifyOutcome identity = wizard::ConnectAndIdentify(sim.serial(), connection);
        ASSERT_TRUE(identity.ok) << identity.failureText;
        modelLine = wizard::g_szInstrumentModelLine;
        ASSERT_EQ(modelLine, "Model: KX740");
    }

    void TearDown() override { wizard::CloseConnection(connection); }

    wizard::UpdateJob Job(std::int32_t mask, const std::string &bootFile, const std::string &firmwareFile)
    {
        wizard::UpdateJob job;
        job.bootFile = (mask & 1) != 0 ? bootFile.c_str() : nullptr;
        job.firmwareFile = (mask & 2) != 0 ? firmwareFile.c_str() : nullptr;
        job.connection = connection;
        job.window = recorder.window();
        job.selectMask = mask;
        job.targetNum = 2;
        job.flashAddress = kFlashAddress;
        job.writeSize = kWriteSize;
        return job;
    }

    // The flash after the instrument was unplugged, from offset for length bytes.
    std::string Flash(std::size_t offset, std::size_t length)
    {
        wizard::CloseConnection(connection);
        if (sim.running()) {
            sim.stop();
        }
        const std::vector<std::uint8_t> flash = sim.flash();
        EXPECT_GE(flash.size(), offset + length);
        if (flash.size() < offset + length) {
            return {};
        }
        return std::string(flash.begin() + static_cast<std::ptrdiff_t>(offset),
                           flash.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    TempFolder folder;
    std::string program = folder / "bin/Tidewell";
    std::string firmware = folder / "kx740.firm";
    std::string boot = folder / "bootKX740.bin";
    testsupport::SimInstrument sim;
    std::int32_t connection = -1;
    std::string modelLine;
    MessageRecorder recorder;
};

TEST_F(UpdateDownload, FirmwareAloneGoesToTheFlashAddress)
{
    recorder.RunWorker(Job(2, boot, firmware), modelLine, program);

    const std::string package = ReadFile(firmware);
    std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 1), Progress(PROGRESS_FILE_KIND, 2)};
    for (const Message &m : DownloadStream(package.size())) {
        expected.push_back(m);
    }
    expected.push_back(Progress(PROGRESS_FILE_KIND, 0));
    expected.push_back(Finished(0));
    EXPECT_EQ(recorder.messages(), expected);
    EXPECT_TRUE(Flash(kFlashAddress, package.size()) == package);
    EXPECT_EQ(Flash(0, 16), std::string(16, '\xFF'));  // the boot area was not touched
}

TEST_F(UpdateDownload, BootFileGoesFirstToAddressZero)
{
    recorder.RunWorker(Job(3, boot, firmware), modelLine, program);

    const std::string package = ReadFile(firmware);
    const std::string bootImage = ReadFile(folder / "boot.raw");
    std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 2), Progress(PROGRESS_FILE_KIND, 1)};
    for (const Message &m : DownloadStream(bootImage.size())) {
        expected.push_back(m);
    }
    expected.push_back(Progress(PROGRESS_FILE_KIND, 2));
    for (const Message &m : DownloadStream(package.size())) {
        expected.push_back(m);
    }
    expected.push_back(Progress(PROGRESS_FILE_KIND, 0));
    expected.push_back(Finished(0));
    EXPECT_EQ(recorder.messages(), expected);
    EXPECT_TRUE(Flash(0, bootImage.size()) == bootImage);
    EXPECT_TRUE(Flash(kFlashAddress, package.size()) == package);
}

TEST_F(UpdateDownload, FailedBootFileStopsBeforeTheFirmware)
{
    // The boot file passes the package check through the ini file but cannot
    // be read as an image: the library reports -10 after its preparation.
    const std::string missing = folder / "missing.bin";
    recorder.RunWorker(Job(3, missing, firmware), modelLine, program);
    const std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 2), Progress(PROGRESS_FILE_KIND, 1),
                                           Progress(PROGRESS_PREPARE, 50), Progress(PROGRESS_FILE_KIND, 0),
                                           Finished(-10)};
    EXPECT_EQ(recorder.messages(), expected);
    EXPECT_EQ(Flash(kFlashAddress, 16), std::string(16, '\xFF'));
}

TEST_F(UpdateDownload, FirmwareThatCannotBeOpenedFinishesWithMinusThree)
{
    const std::string missing = folder / "missing.firm";
    recorder.RunWorker(Job(2, boot, missing), modelLine, program);
    const std::vector<Message> expected = {Progress(PROGRESS_FILE_COUNT, 1), Progress(PROGRESS_FILE_KIND, 2),
                                           Progress(PROGRESS_PREPARE, 50), Progress(PROGRESS_FILE_KIND, 0),
                                           Finished(-3)};
    EXPECT_EQ(recorder.messages(), expected);
}

}  // namespace
