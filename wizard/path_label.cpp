/*
 * Draws one line of text in a sunken frame, keeping the full text for callers and the tooltip
 * while painting a form shortened to the current width.
 */
#include "wizard/path_label.h"

#include <QFontMetrics>
#include <QPainter>

namespace wizard {

PathLabel::PathLabel(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
}

void PathLabel::SetText(const QString &text)
{
    if (text == m_strText) {
        return;
    }
    m_strText = text;
    setToolTip(text);
    update();
}

QString PathLabel::ShownText() const
{
    // The 4 pixels are the margins of 2 that paintEvent leaves at the left and right, so both must
    // change together.
    return fontMetrics().elidedText(m_strText, Qt::ElideMiddle, contentsRect().width() - 4);
}

void PathLabel::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(contentsRect().adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}

}  // namespace wizard
