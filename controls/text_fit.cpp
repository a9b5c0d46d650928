/*
 * Measures wrapped text with the font's metrics and lowers the pixel height until the text fits
 * its box.
 */
#include "controls/text_fit.h"

#include <QFontMetrics>
#include <QRect>

namespace controls {

bool TextFits(const QFont &font, const QString &text, QSize box)
{
    // The result may be larger than the rectangle passed in, which is how overflow shows.
    const QRect needed = QFontMetrics(font).boundingRect(QRect(QPoint(0, 0), box),
                                                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
    return needed.width() <= box.width() && needed.height() <= box.height();
}

int FittingPixelHeight(QFont font, const QString &text, QSize box, int largest, int smallest)
{
    // With largest 14 and smallest 10, only 14 to 11 are measured.
    for (int height = largest; height > smallest; --height) {
        font.setPixelSize(height);
        if (TextFits(font, text, box)) {
            return height;
        }
    }
    return smallest;
}

}  // namespace controls
