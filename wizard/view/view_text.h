// The wizard's texts as the view shows them.
#ifndef WIZARD_VIEW_VIEW_TEXT_H
#define WIZARD_VIEW_VIEW_TEXT_H

#include <QColor>
#include <QString>
#include <cstdint>

#include "wizard/wizard_strings.h"

namespace wizard::view {

inline QString Text(std::uint32_t id)
{
    return QString::fromUtf8(wizard::LoadText(id));
}

inline QColor Black()
{
    return QColor(0, 0, 0);
}
inline QColor Red()
{
    return QColor(255, 0, 0);
}
inline QColor Blue()
{
    return QColor(0, 0, 255);
}

}  // namespace wizard::view

#endif
