// Dialog-unit geometry: a form laid out in dialog units is mapped to pixels
// through its font, the way desktop dialog templates are (a horizontal unit
// is a quarter of the font's average character width, a vertical unit an
// eighth of its height).
#ifndef CONTROLS_DIALOG_UNITS_H
#define CONTROLS_DIALOG_UNITS_H

#include <QFont>
#include <QRect>

namespace controls {

struct DialogBaseUnits {
    int x = 0;  // average character width in pixels
    int y = 0;  // character cell height in pixels
};

DialogBaseUnits BaseUnitsOf(const QFont &font);

// Rectangle in dialog units (position and size) to pixels.
QRect MapDialogRect(const DialogBaseUnits &units, int x, int y, int width, int height);

// The font that forms are laid out with: the desktop's sans-serif at 9 points.
QFont FormFont();

}  // namespace controls

#endif
