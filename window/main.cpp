// ortholay: the desktop program. One main window; every run and save is
// started from it, and every failure is shown in a message box over it.

#include <cstdio>
#include <cstring>

#include "window/ortholay_application.h"
#include "window/main_window.h"

namespace {

constexpr const char* kHelpText =
    "Usage: ortholay [OPTION]...\n"
    "Publishes georeferenced aerial photographs (name.jpg with world file name.jgw)\n"
    "as ground overlays, in a window: pick a folder in the folder tree, tick the\n"
    "world files to publish, run, then save the result. Three formats:\n"
    "  classic  a KML 2.0 document of north-up boxes (the default)\n"
    "  kml      a KML 2.2 document placing every photograph by its four corners\n"
    "  kmz      that document and its images in one archive\n"
    "The window's settings also convert TWD97 TM2 grid metres to WGS84 degrees,\n"
    "cut every photograph into JPEG tiles, and (kml, kmz) make every photograph a\n"
    "super-overlay, a pyramid of tiles. ortholay-cli does the same from the\n"
    "command line.\n"
    "\n"
    "Options:\n"
    "  -h, --help       display this help and exit\n"
    "  -v, --version    output version information and exit\n"
    "\n"
    "Qt's standard options are accepted as well, for example -platform NAME,\n"
    "-style NAME and -reverse. The window needs a display (X11 or Wayland).\n";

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
            std::fputs(kHelpText, stdout);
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
    return ortholay::RunMainWindow(application, [] { return std::make_unique<ortholay::MainWindow>(); });
}
