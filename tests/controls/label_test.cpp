// The label control: colours, font, and the red and black blinking.
#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QTimerEvent>
#include <QUrl>

#include "controls/label.h"

class LabelTest : public QObject {
    Q_OBJECT

public slots:
    // Stands in for the desktop: records what a click asked it to open.
    void openUrl(const QUrl &url) { m_opened << url; }

private:
    QList<QUrl> m_opened;

private slots:
    void clickOpensTheTextOnlyWithTheNotifyStyle()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
        controls::CLabel label;
        label.ChangeText(QStringLiteral("https://service.example/manual"));
        label.resize(200, 20);
        label.show();
        QTest::mouseClick(&label, Qt::LeftButton);
        QVERIFY(m_opened.isEmpty());  // the wizard's labels: clicks open nothing
        label.SetNotify(true);
        QTest::mouseClick(&label, Qt::LeftButton);
        QCOMPARE(m_opened, QList<QUrl>{QUrl(QStringLiteral("https://service.example/manual"))});
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void freshLabelUsesTheDesktopColoursAndFont()
    {
        controls::CLabel label;
        QCOMPARE(label.TextColor(), QApplication::palette().color(QPalette::Active, QPalette::WindowText));
        QCOMPARE(label.palette().color(QPalette::Window),
                 QApplication::palette().color(QPalette::Active, QPalette::Button));
        QCOMPARE(label.FontDescription().family(), QApplication::font().family());
        QVERIFY(!label.IsBlinking());
    }

    void boldAndHeightStayForLaterTexts()
    {
        controls::CLabel label;
        label.MakeBold();
        label.ChangeFontHeight(14);
        label.ChangeText(QStringLiteral("second text"));
        QCOMPARE(label.FontHeight(), -14);
        QCOMPARE(label.font().pixelSize(), 14);
        QCOMPARE(label.font().weight(), QFont::Bold);
        label.ChangeTextColor(QColor(0, 0, 255));
        QCOMPARE(label.palette().color(QPalette::WindowText), QColor(0, 0, 255));
        QCOMPARE(label.SavedText(), QStringLiteral("second text"));
    }

    void blinkAlternatesRedAndBlackEverySecond()
    {
        controls::CLabel label;
        label.show();
        label.ChangeText(QStringLiteral("Blinking"));
        label.ChangeTextColor(QColor(0, 0, 255));
        label.BlinkText(true);
        QVERIFY(label.IsBlinking());
        QCOMPARE(label.BlinkPhase(), 1);
        // Phase 0 after the first tick (red), phase 1 after the next (black).
        QVERIFY(QTest::qWaitFor([&] { return label.BlinkPhase() == 0; }, 3000));
        QCOMPARE(label.TextColor(), QColor(255, 0, 0));
        QVERIFY(QTest::qWaitFor([&] { return label.BlinkPhase() == 1; }, 3000));
        QCOMPARE(label.TextColor(), QColor(0, 0, 0));
        QCOMPARE(label.text(), QStringLiteral("Blinking"));

        label.BlinkText(false);
        QVERIFY(!label.IsBlinking());
        // The timer is gone; a tick already queued when it stopped changes
        // nothing: the colour stays where the last tick left it.
        const QColor stopped = label.TextColor();
        const int phase = label.BlinkPhase();
        QTimerEvent late(0);
        QCoreApplication::sendEvent(&label, &late);
        QCOMPARE(label.TextColor(), stopped);
        QCOMPARE(label.BlinkPhase(), phase);
    }

    void blinkingAgainSavesTheTextShownThen()
    {
        controls::CLabel label;
        label.ChangeText(QStringLiteral("first"));
        label.BlinkText(true);
        label.setText(QStringLiteral("shown now"));
        label.BlinkText(true);
        // The first timer's text was restored before the second blink saved its own.
        QCOMPARE(label.SavedText(), QStringLiteral("first"));
        label.BlinkText(false);
        QCOMPARE(label.text(), QStringLiteral("first"));
    }

    void stoppingALabelThatNeverBlinkedDoesNothing()
    {
        controls::CLabel label;
        label.ChangeText(QStringLiteral("steady"));
        label.setText(QStringLiteral("window text"));
        label.BlinkText(false);
        QCOMPARE(label.text(), QStringLiteral("window text"));
        QVERIFY(!label.IsBlinking());
    }
};

QTEST_MAIN(LabelTest)
#include "label_test.moc"
