/*
 * Shows static text whose colours and font are held in members and copied to the widget when they
 * change. Font changes go through RebuildFont, and colour changes through Repaint, which rewrites
 * the palette. Blinking uses a widget timer: each tick sets the saved text again, flips the phase
 * and picks the text colour from it.
 */
#include "controls/label.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPalette>
#include <QTimerEvent>
#include <QUrl>

namespace controls {

namespace {

constexpr int kBlinkPeriodMs = 1000;

}  // namespace

CLabel::CLabel(QWidget *parent)
    : QLabel(parent), m_clrText(QApplication::palette().color(QPalette::Active, QPalette::WindowText)),
      m_clrBack(QApplication::palette().color(QPalette::Active, QPalette::Button)), m_logFont(QApplication::font())
{
    // Texts wrap at word boundaries inside the label's box, as static texts do.
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
    // A child widget does not paint its Window colour unless this is on, so m_clrBack would not
    // show.
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, m_clrBack);
    colours.setColor(QPalette::WindowText, m_clrText);
    setPalette(colours);
    // A pixel size of 12 is held as -12; a font sized in points reports -1 and leaves 0.
    m_nFontHeight = m_logFont.pixelSize() > 0 ? -m_logFont.pixelSize() : 0;
    RebuildFont();
}

CLabel::~CLabel()
{
    if (m_nTimer != 0) {
        killTimer(m_nTimer);
    }
}

CLabel &CLabel::ChangeText(const QString &text)
{
    m_strSaved = text;
    setText(text);
    return *this;
}

void CLabel::ChangeTextColor(const QColor &colour)
{
    m_clrText = colour;
    Repaint();
}

void CLabel::MakeBold()
{
    m_logFont.setWeight(QFont::Bold);
    RebuildFont();
    Repaint();
}

void CLabel::ChangeFontHeight(int height)
{
    m_nFontHeight = -height;
    // Qt accepts only pixel sizes above 0, so smaller heights become 1.
    m_logFont.setPixelSize(height > 0 ? height : 1);
    RebuildFont();
    Repaint();
}

void CLabel::BlinkText(bool on)
{
    if (m_bBlinking) {
        setText(m_strSaved);
        // Killing the old timer before another starts keeps at most one running when blinking is
        // turned on twice.
        if (m_nTimer != 0) {
            killTimer(m_nTimer);
            m_nTimer = 0;
        }
    }
    if (on) {
        // Each tick sets this text again, so other text set directly with setText lasts only until
        // the next tick.
        m_strSaved = text();
        m_nBlinkPhase = 1;
        m_bBlinking = true;
        m_nTimer = startTimer(kBlinkPeriodMs);
    }
}

void CLabel::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_nTimer || m_nTimer == 0) {
        QLabel::timerEvent(event);
        return;
    }
    m_nBlinkPhase = m_nBlinkPhase == 0 ? 1 : 0;
    setText(m_strSaved);
    // The phase starts at 1, so the first tick gives 0 and red, the second 1 and black.
    m_clrText = m_nBlinkPhase == 1 ? QColor(0, 0, 0) : QColor(255, 0, 0);
    Repaint();
}

void CLabel::mousePressEvent(QMouseEvent *event)
{
    if (m_bNotify && event->button() == Qt::LeftButton) {
        // A URL or a local file; the desktop decides what opens it, nothing is run here.
        QDesktopServices::openUrl(QUrl::fromUserInput(text().trimmed()));
    }
    QLabel::mousePressEvent(event);
}

void CLabel::RebuildFont()
{
    setFont(m_logFont);
}

void CLabel::Repaint()
{
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, m_clrText);
    colours.setColor(QPalette::Window, m_clrBack);
    setPalette(colours);
    repaint();
}

}  // namespace controls
