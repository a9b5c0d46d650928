// Two observers of one update flow, told in turn: the first (the history's
// recorder) before the second (the front end's own), so that the record is
// written before the front end may end the flow's life.
#pragma once

#include "flow/update_observer.h"

namespace flow {

class ObserverPair final : public UpdateObserver {
public:
    ObserverPair(UpdateObserver &first, UpdateObserver &second) : m_first(first), m_second(second) {}

    void OnStage(Stage stage) override
    {
        m_first.OnStage(stage);
        m_second.OnStage(stage);
    }
    void OnIdentified(const IdentifyOutcome &outcome) override
    {
        m_first.OnIdentified(outcome);
        m_second.OnIdentified(outcome);
    }
    void OnFileCount(std::int32_t files) override
    {
        m_first.OnFileCount(files);
        m_second.OnFileCount(files);
    }
    bool MayBeginFile(FileKind kind) override { return m_first.MayBeginFile(kind) && m_second.MayBeginFile(kind); }
    void OnFileKind(FileKind kind) override
    {
        m_first.OnFileKind(kind);
        m_second.OnFileKind(kind);
    }
    void OnProgress(const ProgressEvent &event) override
    {
        m_first.OnProgress(event);
        m_second.OnProgress(event);
    }
    void OnMessage(std::string_view text, std::string_view caption, MessageIcon icon) override
    {
        m_first.OnMessage(text, caption, icon);
        m_second.OnMessage(text, caption, icon);
    }
    void OnRefused(const UpdateResult &result) override
    {
        m_first.OnRefused(result);
        m_second.OnRefused(result);
    }
    void OnDownloadsDone(std::int32_t result) override
    {
        m_first.OnDownloadsDone(result);
        m_second.OnDownloadsDone(result);
    }
    void OnFinished(const UpdateResult &result) override
    {
        m_first.OnFinished(result);
        m_second.OnFinished(result);
    }

private:
    UpdateObserver &m_first;
    UpdateObserver &m_second;
};

}  // namespace flow
