/*
 * Checks how pf_message_box picks the function that answers it: a presenter set for the calling
 * thread comes first, then the one installed for the process, which starts as a default that
 * writes "caption: text" to standard error and answers PF_IDOK. The tests install recording
 * functions whose context points at a local struct, show boxes from one or more threads, and
 * compare what was recorded. The process's presenter outlives a test, so a test that installs one
 * puts the default back before its context goes out of scope.
 */
#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shown {
    std::string text;
    std::string caption;
    unsigned style = 0;
    // Differs from the default presenter's PF_IDOK, so the answer alone tells which presenter
    // served the box.
    int answer = PF_IDCANCEL;
};

int Record(void *context, const char *text, const char *caption, unsigned style)
{
    auto &shown = *static_cast<Shown *>(context);
    shown.text = text;
    shown.caption = caption;
    shown.style = style;
    return shown.answer;
}

TEST(MessageBox, DefaultWritesCaptionAndTextToStandardError)
{
    testing::internal::CaptureStderr();
    const int answer = pf_message_box("Update has failed.", "romfeed", PF_MB_OK | PF_MB_ICONWARNING);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "romfeed: Update has failed.\n");
    EXPECT_EQ(answer, PF_IDOK);
}

TEST(MessageBox, NullTextsCountAsEmpty)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(pf_message_box(nullptr, nullptr, PF_MB_OKCANCEL), PF_IDOK);
    // Both texts are empty, so only the separator and the line end remain.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": \n");
}

TEST(MessageBox, InstalledPresenterIsUsedUntilRestored)
{
    Shown shown;
    pf_presenter previous = nullptr;
    // Starts non-null, so the null check below proves that the call wrote to it.
    void *previous_context = &shown;
    pf_set_presenter(Record, &shown, &previous, &previous_context);
    // The default is handed back as a real function with a null context, which lets a caller
    // reinstall it like any other presenter.
    EXPECT_NE(previous, nullptr);
    EXPECT_EQ(previous_context, nullptr);

    // Installed presenters serve every thread.
    int answer = 0;
    testing::internal::CaptureStderr();
    std::thread caller([&] {
        answer = pf_message_box("Do you really update it?", "Update confirmation dialog",
                                PF_MB_OKCANCEL | PF_MB_ICONQUESTION);
    });
    caller.join();
    // Empty output shows that the default did not run beside the installed presenter.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(answer, PF_IDCANCEL);
    EXPECT_EQ(shown.text, "Do you really update it?");
    EXPECT_EQ(shown.caption, "Update confirmation dialog");
    EXPECT_EQ(shown.style, PF_MB_OKCANCEL | PF_MB_ICONQUESTION);

    pf_presenter mine = nullptr;
    void *mine_context = nullptr;
    // A null presenter brings back the default, while the out parameters return the pair that was
    // installed until now.
    pf_set_presenter(nullptr, nullptr, &mine, &mine_context);
    EXPECT_EQ(mine, &Record);
    EXPECT_EQ(mine_context, &shown);

    testing::internal::CaptureStderr();
    EXPECT_EQ(pf_message_box("text", "caption", PF_MB_OK), PF_IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "caption: text\n");
    // Still the text from the first box, so Record was not called for the second.
    EXPECT_EQ(shown.text, "Do you really update it?");

    // Handing back what was returned restores the default as well.
    pf_set_presenter(previous, previous_context, nullptr, nullptr);
    testing::internal::CaptureStderr();
    pf_message_box("again", "caption", PF_MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "caption: again\n");
}

struct Collected {
    std::vector<std::string> texts;
};

// The process's presenter serves every thread at once, so the one that
// records for this test takes its turn.
struct SharedShown {
    std::mutex mutex;
    Shown shown;
};

int RecordShared(void *context, const char *text, const char *caption, unsigned style)
{
    auto &shared = *static_cast<SharedShown *>(context);
    // The workers and the plain thread may call at the same time, so the lock has to cover the
    // writes Record makes.
    std::lock_guard lock(shared.mutex);
    return Record(&shared.shown, text, caption, style);
}

int Collect(void *context, const char *text, const char * /*caption*/, unsigned /*style*/)
{
    // The text is copied into a std::string, because the workers pass a pointer into a temporary
    // that is gone after the call.
    static_cast<Collected *>(context)->texts.emplace_back(text);
    return PF_IDCANCEL;
}

TEST(MessageBox, ThreadPresenterServesOnlyItsThread)
{
    // Each worker's boxes reach its own presenter, never another's; a thread
    // without one, and the process, keep using the process's presenter.
    SharedShown process;
    pf_set_presenter(RecordShared, &process, nullptr, nullptr);

    constexpr int kWorkers = 4;
    constexpr int kBoxes = 200;
    std::vector<Collected> collected(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            pf_presenter previous = &RecordShared;
            void *previous_context = &process;
            // Each worker writes to its own element of a vector that is not resized, so these
            // records need no lock.
            pf_set_thread_presenter(Collect, &collected[static_cast<std::size_t>(w)], &previous, &previous_context);
            EXPECT_EQ(previous, nullptr);
            EXPECT_EQ(previous_context, nullptr);
            for (int i = 0; i < kBoxes; ++i) {
                EXPECT_EQ(pf_message_box(std::to_string(w).c_str(), "romfeed", PF_MB_OK), PF_IDCANCEL);
            }
            pf_set_thread_presenter(nullptr, nullptr, &previous, &previous_context);
            EXPECT_EQ(previous, &Collect);
            // Removed: the process's presenter again.
            pf_message_box("after", "romfeed", PF_MB_OK);
        });
    }
    std::thread plain([] { pf_message_box("plain", "romfeed", PF_MB_OK); });
    for (auto &worker : workers) {
        worker.join();
    }
    plain.join();

    for (int w = 0; w < kWorkers; ++w) {
        const auto &texts = collected[static_cast<std::size_t>(w)].texts;
        ASSERT_EQ(texts.size(), static_cast<std::size_t>(kBoxes));
        for (const auto &text : texts) {
            EXPECT_EQ(text, std::to_string(w));
        }
    }
    // Four "after" boxes and one "plain" box race, so either may be the last recorded. The joins
    // above make the unlocked read sound.
    EXPECT_TRUE(process.shown.text == "after" || process.shown.text == "plain") << process.shown.text;

    pf_message_box("main", "caption", PF_MB_OK);
    EXPECT_EQ(process.shown.text, "main");
    // Must come before process is destroyed, as the presenter's context points at it.
    pf_set_presenter(nullptr, nullptr, nullptr, nullptr);
}

TEST(MessageBox, ThreadPresenterEndsWithItsThread)
{
    Collected collected;
    // The thread ends without removing its presenter; a later thread must not inherit it.
    std::thread([&] { pf_set_thread_presenter(Collect, &collected, nullptr, nullptr); }).join();
    std::thread([] {
        testing::internal::CaptureStderr();
        pf_message_box("fresh thread", "caption", PF_MB_OK);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "caption: fresh thread\n");
    }).join();
    EXPECT_TRUE(collected.texts.empty());
}

}  // namespace
