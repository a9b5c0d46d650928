// Choosing a font size at which a text wrapped in a fixed box shows whole.
#ifndef CONTROLS_TEXT_FIT_H
#define CONTROLS_TEXT_FIT_H

#include <QFont>
#include <QSize>
#include <QString>

namespace controls {

// Whether text, wrapped at word boundaries as a word-wrapping label draws
// it, fits in box with font: no line wider than the box (a word too long for
// a line would run past its edge) and no more lines than it holds.
bool TextFits(const QFont &font, const QString &text, QSize box);

// The largest pixel height from largest down to smallest at which text fits
// in box; smallest when none does.
int FittingPixelHeight(QFont font, const QString &text, QSize box, int largest, int smallest);

}  // namespace controls

#endif
