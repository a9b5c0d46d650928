// Fitting a text into a box, checked against a real word-wrapping label.
#include <QApplication>
#include <QTest>

#include "controls/label.h"
#include "controls/text_fit.h"

namespace {

// Checks the pixel height that FittingPixelHeight picks between two limits, and the yes or no of
// TextFits for a single height. This warning is long enough to need a height between the limits in
// a 200 by 40 box; the other tests cover a text that fits at the upper limit and one that fits at
// none.
const QString kWarning = QStringLiteral(
    "the last update of KX7400112 was interrupted during the firmware file at 43 % on 2026-12-14 10:22; update it "
    "again");

QFont OfPixelHeight(int height)
{
    QFont font = QApplication::font();
    font.setPixelSize(height);
    return font;
}

}  // namespace

class TextFitTest : public QObject {
    Q_OBJECT

private slots:
    void chosenHeightIsTheLargestAtWhichTheLabelShowsItAll()
    {
        controls::CLabel label;
        label.resize(200, 40);
        label.ChangeText(kWarning);
        const int height =
            controls::FittingPixelHeight(label.FontDescription(), kWarning, label.contentsRect().size(), 16, 6);
        // A result strictly between the limits shows that neither limit decided it.
        QVERIFY2(height > 6 && height < 16, qPrintable(QString::number(height)));
        label.ChangeFontHeight(height);
        QVERIFY(label.heightForWidth(label.width()) <= label.height());
        label.ChangeFontHeight(height + 1);
        QVERIFY(label.heightForWidth(label.width()) > label.height());
    }

    void textThatFitsKeepsTheLargestHeight()
    {
        QVERIFY(controls::TextFits(OfPixelHeight(16), QStringLiteral("two words"), QSize(200, 40)));
        // The font comes in at 12 and the answer is 16, so its own height does not cap the search.
        QCOMPARE(controls::FittingPixelHeight(OfPixelHeight(12), QStringLiteral("two words"), QSize(200, 40), 16, 6),
                 16);
    }

    void wordWiderThanTheBoxFitsAtNoHeight()
    {
        // Word wrapping does not break a word: it would run past the edge.
        const QString word(60, QLatin1Char('W'));
        QVERIFY(!controls::TextFits(OfPixelHeight(6), word, QSize(100, 400)));
        // The lower limit also comes back when nothing fits, so a result of 6 alone does not prove
        // a fit.
        QCOMPARE(controls::FittingPixelHeight(OfPixelHeight(12), word, QSize(100, 400), 16, 6), 6);
    }
};

QTEST_MAIN(TextFitTest)
#include "text_fit_test.moc"
