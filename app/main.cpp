/*
 * Answers the information options before any QApplication exists, then starts the application
 * object and runs the event loop, whose result ExitInstance turns into the exit status.
 */
#include <QApplication>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/information_options.h"
#include "app/qt_message_box.h"
#include "settings/settings.h"

int main(int argc, char **argv)
{
    if (const auto status = app::AnswerInformationOption(std::span<char *const>(argv, argc), settings::OwnProgramPath(),
                                                         stdout, stderr)) {
        return *status;
    }
    QApplication qt(argc, argv);
    // Must follow the QApplication, whose destruction the presenter watches, and precede
    // InitInstance, which can already show a message box.
    app::InstallQtMessageBoxPresenter();

    // argv as Qt left it: its own options (-platform, ...) are gone.
    std::vector<std::string> arguments(argv, argv + argc);
    app::CTidewellApp application(std::move(arguments), settings::OwnProgramPath());
    if (!application.InitInstance()) {
        return application.ExitCode();
    }
    return application.ExitInstance(QApplication::exec());
}
