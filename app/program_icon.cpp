/*
 * Draws the icon in code on a grid of 64 by 64 units and scales that to the size asked for, so one
 * set of coordinates serves all sizes.
 */
#include "app/program_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace app {

// An instrument face with a display and a download arrow; the same picture
// as packaging/tidewell.svg, which the desktop entry uses.
QPixmap ProgramIconPixmap(int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap has undefined content; the fill also keeps the area outside the rounded body
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // For size 32 the factor is 0.5, so the body of 56 by 52 units becomes 28 by 26 pixels.
    painter.scale(size / 64.0, size / 64.0);

    QLinearGradient body(0, 4, 0, 60);
    body.setColorAt(0, QColor(0x3d, 0x7e, 0xc7));
    body.setColorAt(1, QColor(0x1d, 0x4f, 0x8a));
    painter.setPen(QPen(QColor(0x16, 0x3a, 0x66), 2));
    painter.setBrush(body);
    // Painted first, because the display, the wave and the arrow lie on top of it.
    painter.drawRoundedRect(QRectF(4, 6, 56, 52), 8, 8);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xe8, 0xf4, 0xea));
    painter.drawRoundedRect(QRectF(11, 13, 42, 22), 3, 3);
    painter.setPen(QPen(QColor(0x2e, 0x9e, 0x4f), 2.5));
    painter.setBrush(Qt::NoBrush);
    QPainterPath wave;
    wave.moveTo(14, 28);
    wave.cubicTo(20, 14, 26, 14, 31, 24);
    wave.cubicTo(36, 34, 42, 34, 50, 20);
    painter.drawPath(wave);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xc1, 0x2e));
    QPainterPath arrow;
    arrow.moveTo(27, 38);
    arrow.lineTo(37, 38);
    arrow.lineTo(37, 45);
    arrow.lineTo(43, 45);
    arrow.lineTo(32, 55);
    arrow.lineTo(21, 45);
    arrow.lineTo(27, 45);
    arrow.closeSubpath();
    painter.drawPath(arrow);
    return pixmap;
}

QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        // Each size is drawn afresh, which keeps edges sharper than shrinking one large picture.
        icon.addPixmap(ProgramIconPixmap(size));
    }
    return icon;
}

}  // namespace app
