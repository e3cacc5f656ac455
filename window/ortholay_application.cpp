/*
 * The program-wide QApplication and the start-up sequence. The constructor sets the title from the
 * program file's path, then the names, resources, translations and icon. notify() wraps every
 * event dispatch so that an exception is handled and the loop moves on. RunMainWindow builds and
 * shows the window, then runs the loop.
 */
#include "window/ortholay_application.h"

#include <QFile>
#include <QIcon>
#include <QWidget>

#include <exception>

#include "window/error_display.h"
#include "window/program_title.h"
#include "window/resources.h"
#include "window/translations.h"

namespace ortholay {

OrtholayApplication::OrtholayApplication(int& argc, char** argv) : QApplication(argc, argv) {
    const std::string title =
        ProgramTitle(QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString());
    // The title's bytes are read in the local 8-bit encoding.
    SetApplicationTitle(QString::fromLocal8Bit(title.data(), static_cast<qsizetype>(title.size())));
    setApplicationName(ApplicationTitle());
    // Ties the window to the installed menu entry (ortholay.desktop), so that
    // docks and task bars show the entry's name and icon for it.
    setDesktopFileName(QStringLiteral("ortholay"));
    InitResources();
    InstallQtTranslations(*this);
    setWindowIcon(QIcon(QStringLiteral(":/ortholay/mainicon.xpm")));
}

bool OrtholayApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        // The event that threw counts as unhandled.
        return false;
    }
}

int RunMainWindow(QApplication& application,
                  const std::function<std::unique_ptr<QWidget>()>& createMainWindow) {
    std::unique_ptr<QWidget> mainWindow;
    try {
        mainWindow = createMainWindow();
        mainWindow->show();
    } catch (...) {
        ShowException(std::current_exception());
        // A failure during start-up still exits with 0. The result of exec() is ignored as well.
        return 0;
    }
    application.exec();
    return 0;
}

}  // namespace ortholay
