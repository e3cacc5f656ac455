// ortholay: the desktop program. One main window; every run and save is
// started from it, and every failure is shown in a message box over it.
//
//   ortholay [OPTION]... [FOLDER]

#include <QTimer>

#include <cstdio>
#include <cstring>

#include "window/command_line.h"
#include "window/error_display.h"
#include "window/main_window.h"
#include "window/ortholay_application.h"

namespace {

// --help and --version are answered before the application object exists:
// creating it connects to the display, and neither answer needs one (the
// manual page is made from them on build machines without a display).
// Returns true when one of them was asked for and answered.
bool AnswerInformationOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            break;
        }
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(ortholay::kHelpText, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::fputs("ortholay " ORTHOLAY_VERSION "\n", stdout);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AnswerInformationOption(argc, argv)) {
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    ortholay::OrtholayApplication application(argc, argv);
    const QString folder = ortholay::FolderArgument(QCoreApplication::arguments());
    return ortholay::RunMainWindow(application, [&folder] {
        auto window = std::make_unique<ortholay::MainWindow>();
        window->readSettings();
        // The folder asked for wins over the one remembered; one that cannot
        // be shown is said, and the window opens as it would without it.
        if (!folder.isEmpty() && !window->goToFolder(folder)) {
            QTimer::singleShot(0, window.get(), [folder] {
                ortholay::ShowMessage(QStringLiteral("找不到資料夾 %1").arg(folder));
            });
        }
        return window;
    });
}
