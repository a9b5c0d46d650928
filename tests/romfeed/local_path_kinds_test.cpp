// Every export that reads a local file, handed a path that is no regular
// file: the call comes back (a FIFO without a writer must not hold it), fails
// with the open error, and the instrument receives no write command.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "romfeed/romfeed.h"
#include "tests/romfeed/sim_session.h"
#include "tests/romfeed/test_helpers.h"
#include "tests/support/special_paths.h"

namespace romfeed_test {
namespace {

using testsupport::PathKind;
using testsupport::SpecialPath;

struct ExportCall {
    const char *name;
    std::function<std::int32_t(std::int32_t id, const char *path)> call;
    bool image;  // read by the image reader, whose every failure is a format error
};

const std::vector<ExportCall> &Exports()
{
    static const std::vector<ExportCall> exports = {
        {"downloadFile raw", [](auto id, auto path) { return downloadFile(id, path, 0xC0000, 4096, nullptr); }, false},
        {"downloadFile image", [](auto id, auto path) { return downloadFile(id, path, 0, 4096, nullptr); }, true},
        {"downloadFileEx", [](auto id, auto path) { return downloadFileEx(id, path, "sys/main.bin", "bin", nullptr); },
         false},
        {"downloadFPGAFile",
         [](auto id, auto path) { return downloadFPGAFile(id, path, "fpga/logic.bin", "bin", nullptr); }, false},
    };
    return exports;
}

struct Outcome {
    std::int32_t result = 0;
    std::vector<std::string> messages;
};

// The call on a thread of its own (with its own message capture), waited for
// on its end; when it does not come, the path is unblocked so that the thread
// can be joined, and the call counts as hanging.
std::optional<Outcome> RunReturning(const ExportCall &c, std::int32_t id, const SpecialPath &path)
{
    std::promise<Outcome> done;
    std::future<Outcome> outcome = done.get_future();
    std::thread caller([&] {
        MessageCapture boxes;
        Outcome o;
        o.result = c.call(id, path.path().c_str());
        o.messages = boxes.texts();
        done.set_value(std::move(o));
    });
    const bool returned = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
        path.Unblock();
    }
    caller.join();
    if (!returned) {
        return std::nullopt;
    }
    return outcome.get();
}

struct Row {
    PathKind kind;
    int error;  // the errno the open error names
};

class LocalPathKinds : public ::testing::TestWithParam<Row> {};

TEST_P(LocalPathKinds, RefusedAtOpenWithoutAWriteCommand)
{
    const Row &row = GetParam();
    if (const std::string why = testsupport::KindUnavailable(row.kind); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir files;
    const SpecialPath path(files.path(), row.kind, "firmware.bin");
    for (const ExportCall &c : Exports()) {
        SCOPED_TRACE(c.name);
        SimSession session;
        const std::optional<Outcome> outcome = RunReturning(c, session.id(), path);
        ASSERT_TRUE(outcome.has_value()) << "the call did not return";
        if (c.image) {
            EXPECT_EQ(outcome->result, ROMFEED_FORMAT_OR_SINGLE_PIECE);
            EXPECT_EQ(outcome->messages, std::vector<std::string>{"Download file: File format error"});
        } else {
            EXPECT_EQ(outcome->result, ROMFEED_FILE_OPEN);
            EXPECT_EQ(outcome->messages, std::vector<std::string>{"Download file: Open error.:" + path.path() +
                                                                  " errno=" + std::to_string(row.error)});
        }
        session.stop();
        EXPECT_EQ(ReceivedCommands(session), std::vector<std::string>{kPrepare});
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LocalPathKinds,
                         ::testing::Values(Row{PathKind::FifoWithoutWriter, EINVAL}, Row{PathKind::DevZero, EINVAL},
                                           Row{PathKind::DevNull, EINVAL}, Row{PathKind::Socket, EINVAL},
                                           Row{PathKind::Folder, EISDIR}, Row{PathKind::Unreadable, EACCES}),
                         [](const auto &p) { return std::string(testsupport::KindName(p.param.kind)); });

}  // namespace
}  // namespace romfeed_test
