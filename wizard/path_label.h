// Static text with a sunken edge that shortens a path too long for its box
// with an ellipsis in the middle, so that the file name stays visible.
#ifndef WIZARD_VIEW_PATH_LABEL_H
#define WIZARD_VIEW_PATH_LABEL_H

#include <QFrame>
#include <QString>

namespace wizard {

class PathLabel : public QFrame {
public:
    explicit PathLabel(QWidget *parent = nullptr);

    void SetText(const QString &text);
    const QString &Text() const { return m_strText; }
    // The text as drawn in the current width.
    QString ShownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_strText;
};

}  // namespace wizard

#endif
