// Static text with its own colour and font that can blink its text red and
// black once a second. The wizard's pages are built from these.
#ifndef CONTROLS_LABEL_H
#define CONTROLS_LABEL_H

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

namespace controls {

class CLabel : public QLabel {
public:
    explicit CLabel(QWidget *parent = nullptr);
    ~CLabel() override;

    CLabel(const CLabel &) = delete;
    CLabel &operator=(const CLabel &) = delete;

    // Sets the text and keeps it as the one to restore after blinking.
    CLabel &ChangeText(const QString &text);
    void ChangeTextColor(const QColor &colour);
    void MakeBold();
    // Character height in pixels (the font description holds -height).
    void ChangeFontHeight(int height);
    void BlinkText(bool on);

    // With the notify style a click opens the label's text through the
    // desktop (a link or a file); without it clicks do nothing.
    void SetNotify(bool notify) { m_bNotify = notify; }

    QColor TextColor() const { return m_clrText; }
    const QFont &FontDescription() const { return m_logFont; }
    // Height as the font description holds it: negative for a character height.
    int FontHeight() const { return m_nFontHeight; }
    const QString &SavedText() const { return m_strSaved; }
    int BlinkPhase() const { return m_nBlinkPhase; }
    bool IsBlinking() const { return m_nTimer != 0; }

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void RebuildFont();
    void Repaint();

    QColor m_clrText;
    QColor m_clrBack;
    QFont m_logFont;
    int m_nFontHeight = 0;
    QString m_strSaved;
    int m_nBlinkPhase = 0;
    bool m_bBlinking = false;
    int m_nTimer = 0;
    bool m_bNotify = false;
};

}  // namespace controls

#endif
