// The wizard's texts as the view shows them.
#ifndef WIZARD_VIEW_VIEW_TEXT_H
#define WIZARD_VIEW_VIEW_TEXT_H

#include <QColor>
#include <QString>
#include <cstdint>

#include "texts/wizard_strings.h"

namespace wizard {

inline QString Text(std::uint32_t id)
{
    return QString::fromUtf8(texts::LoadText(id));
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

}  // namespace wizard

#endif
