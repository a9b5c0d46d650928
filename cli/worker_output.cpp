/*
 * Turns a worker thread's calls into events, tags them with the worker's instrument and posts them
 * to the event channel. The public methods each build one event body and hand it to Post; only
 * Progress may drop its call instead.
 */
#include "cli/worker_output.h"

#include "flow/message_icon.h"

namespace cli {

WorkerOutput::WorkerOutput(EventChannel &channel, std::size_t instrument) : m_channel(channel), m_instrument(instrument)
{
}

void WorkerOutput::Post(EventBody body)
{
    m_channel.Post(std::make_unique<Event>(Event{m_instrument, std::move(body)}));
}

void WorkerOutput::Start()
{
    Post(Started{});
}

void WorkerOutput::Identity(std::string maker, std::string model, std::string serial, std::string bootVersion)
{
    Post(Identified{std::move(maker), std::move(model), std::move(serial), std::move(bootVersion)});
}

void WorkerOutput::Stage(std::string name, std::string text, flow::FileKind file, std::uint32_t progressCode)
{
    Post(StageBegun{std::move(name), std::move(text), file, progressCode});
}

void WorkerOutput::Progress(double fraction, std::uint64_t written, std::uint64_t verified, flow::FileKind file)
{
    const auto now = std::chrono::steady_clock::now();
    // A fraction below 1 arriving 30 ms after the last posted one is dropped, while 1.0 passes at
    // once.
    if (fraction < 1.0 && now - m_lastProgress < std::chrono::milliseconds(50)) {
        return;
    }
    // Dropped calls leave this time alone, so a fast stream still gets through every 50 ms or so.
    m_lastProgress = now;
    Post(Progressed{fraction, written, verified, file});
}

void WorkerOutput::Message(std::string caption, std::string text, flow::MessageIcon icon)
{
    // Inside the class, plain Message would name this method, so the event type needs its
    // namespace.
    Post(cli::Message{std::move(caption), std::move(text), icon});
}

void WorkerOutput::Finish(Finished result)
{
    Post(std::move(result));
}

}  // namespace cli
