// The program's single document. It holds no data; its title (the model
// name once the wizard has started) goes into the window caption.
#ifndef APP_DOCUMENT_H
#define APP_DOCUMENT_H

#include <QString>
#include <functional>

namespace app {

class CTidewellDoc {
public:
    bool OnNewDocument();
    // The file is only named: the document stores and loads nothing.
    bool OnOpenDocument(const QString &path);

    void SetTitle(const QString &title);
    const QString &GetTitle() const { return m_strTitle; }
    const QString &GetPathName() const { return m_strPathName; }

    // Called whenever the title changes.
    void SetTitleObserver(std::function<void()> observer) { m_titleObserver = std::move(observer); }

private:
    QString m_strTitle;
    QString m_strPathName;
    std::function<void()> m_titleObserver;
};

}  // namespace app

#endif
