// Draws the program's icon into <folder>/<n>x<n>/apps/tidewell.png for each
// size given, the layout of the hicolor icon theme. Run on the offscreen
// platform at build time, so the installed icons are the program's own.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QString>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "app/program_icon.h"

int main(int argc, char **argv)
{
    QGuiApplication qt(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: write_program_icons <folder> <size>...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::string_view text(argv[i]);
        int size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (error != std::errc{} || end != text.data() + text.size() || size < 8 || size > 1024) {
            std::fprintf(stderr, "write_program_icons: not an icon size: %s\n", argv[i]);
            return 2;
        }
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
        const QString file = dir + QStringLiteral("/tidewell.png");
        if (!QDir().mkpath(dir) || !app::ProgramIconPixmap(size).save(file, "PNG")) {
            std::fprintf(stderr, "write_program_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
