#include "cli/worker_output.h"

#include "platform/message_box.h"
#include "wizard/message_icon.h"

namespace cli {

WorkerOutput::WorkerOutput(EventChannel &channel, std::size_t instrument)
    : m_channel(channel), m_instrument(instrument)
{
    pf_set_thread_presenter(&WorkerOutput::Present, this, nullptr, nullptr);
}

WorkerOutput::~WorkerOutput()
{
    pf_set_thread_presenter(nullptr, nullptr, nullptr, nullptr);
}

int WorkerOutput::Present(void *context, const char *text, const char *caption, unsigned style)
{
    static_cast<WorkerOutput *>(context)->Message(caption, text, wizard::IconOfStyle(style));
    // Nobody clicks here: a box is answered with its default button, OK.
    return PF_IDOK;
}

std::unique_ptr<Event> WorkerOutput::Make(EventKind kind) const
{
    auto event = std::make_unique<Event>();
    event->kind = kind;
    event->instrument = m_instrument;
    return event;
}

void WorkerOutput::Start()
{
    m_channel.Post(Make(EventKind::Start));
}

void WorkerOutput::Identity(std::string maker, std::string model, std::string serial, std::string bootVersion)
{
    auto event = Make(EventKind::Identity);
    event->maker = std::move(maker);
    event->model = std::move(model);
    event->serial = std::move(serial);
    event->bootVersion = std::move(bootVersion);
    m_channel.Post(std::move(event));
}

void WorkerOutput::Stage(std::string stage, std::string text, int fileKind, bool writing)
{
    auto event = Make(EventKind::Stage);
    event->stage = std::move(stage);
    event->text = std::move(text);
    event->fileKind = fileKind;
    event->writing = writing;
    m_channel.Post(std::move(event));
}

void WorkerOutput::Progress(double fraction, std::uint64_t written, std::uint64_t verified, int fileKind)
{
    const auto now = std::chrono::steady_clock::now();
    if (fraction < 1.0 && now - m_lastProgress < std::chrono::milliseconds(50)) {
        return;
    }
    m_lastProgress = now;
    auto event = Make(EventKind::Progress);
    event->fraction = fraction;
    event->written = written;
    event->verified = verified;
    event->fileKind = fileKind;
    m_channel.Post(std::move(event));
}

void WorkerOutput::Message(std::string caption, std::string text, wizard::MessageIcon icon)
{
    auto event = Make(EventKind::Message);
    event->caption = std::move(caption);
    event->text = std::move(text);
    event->stage = wizard::IconName(icon);
    m_channel.Post(std::move(event));
}

void WorkerOutput::Result(std::int32_t code, std::string codeName, std::string text, ExitStatus exitStatus,
                          std::string outcome, ResultVersions versions)
{
    auto event = Make(EventKind::Result);
    event->versions = std::move(versions);
    event->code = code;
    event->codeName = std::move(codeName);
    event->text = std::move(text);
    event->exitStatus = exitStatus;
    event->stage = std::move(outcome);
    m_channel.Post(std::move(event));
}

}  // namespace cli
