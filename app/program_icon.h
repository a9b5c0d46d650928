// The program's icon, drawn at the sizes asked for.
#ifndef APP_PROGRAM_ICON_H
#define APP_PROGRAM_ICON_H

#include <QIcon>
#include <QPixmap>

namespace app {

QPixmap ProgramIconPixmap(int size);
QIcon ProgramIcon();

}  // namespace app

#endif
