#include "platform/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Shown {
    std::string text;
    std::string caption;
    unsigned style = 0;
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ": \n");
}

TEST(MessageBox, InstalledPresenterIsUsedUntilRestored)
{
    Shown shown;
    pf_presenter previous = nullptr;
    void *previous_context = &shown;
    pf_set_presenter(Record, &shown, &previous, &previous_context);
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(answer, PF_IDCANCEL);
    EXPECT_EQ(shown.text, "Do you really update it?");
    EXPECT_EQ(shown.caption, "Update confirmation dialog");
    EXPECT_EQ(shown.style, PF_MB_OKCANCEL | PF_MB_ICONQUESTION);

    pf_presenter mine = nullptr;
    void *mine_context = nullptr;
    pf_set_presenter(nullptr, nullptr, &mine, &mine_context);
    EXPECT_EQ(mine, &Record);
    EXPECT_EQ(mine_context, &shown);

    testing::internal::CaptureStderr();
    EXPECT_EQ(pf_message_box("text", "caption", PF_MB_OK), PF_IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "caption: text\n");
    EXPECT_EQ(shown.text, "Do you really update it?");

    // Handing back what was returned restores the default as well.
    pf_set_presenter(previous, previous_context, nullptr, nullptr);
    testing::internal::CaptureStderr();
    pf_message_box("again", "caption", PF_MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "caption: again\n");
}

}  // namespace
