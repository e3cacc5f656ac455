/*
 * Provides the --help text and finds the folder argument the window opens on. The settings
 * location and the display note in the help text are chosen per platform when the program is
 * compiled.
 */
#include "window/command_line.h"

#include <QUrl>

namespace ortholay {

// Where QSettings keeps the window's settings, and what the window needs to
// show itself, differ by platform.
#if defined(Q_OS_WIN)
#define ORTHOLAY_SETTINGS_PLACE "the registry, under HKEY_CURRENT_USER\\Software\\ortholay.\n"
#define ORTHOLAY_DISPLAY_NOTE ""
#else
#define ORTHOLAY_SETTINGS_PLACE "~/.config/ortholay/ortholay.conf.\n"
#define ORTHOLAY_DISPLAY_NOTE " The window needs a display (X11 or Wayland)."
#endif

// Each macro expands to a string literal, so it joins the neighbouring literals into one text at
// compile time. On Windows the display note is the empty literal and adds nothing.
const char* const kHelpText =
    "Usage: ortholay [OPTION]... [FOLDER]\n"
    "Publishes georeferenced aerial photographs (name.jpg with world file name.jgw)\n"
    "as ground overlays, in a window: pick a folder in the folder tree, tick the\n"
    "world files to publish, run, then save the result. Three formats:\n"
    "  classic  a KML 2.0 document of north-up boxes (the default)\n"
    "  kml      a KML 2.2 document placing every photograph by its four corners\n"
    "  kmz      that document and its images in one archive\n"
    "The window's settings also convert TWD97 TM2 grid metres to WGS84 degrees,\n"
    "take the world files' grid from a .prj file or an EPSG code, cut every\n"
    "photograph into JPEG tiles, and (kml, kmz) make every photograph a\n"
    "super-overlay, a pyramid of tiles. ortholay-cli does the same from the\n"
    "command line.\n"
    "\n"
    "With FOLDER (a path or a file:// address, as a file manager or the menu entry\n"
    "passes it) the window opens on that folder, or on the folder holding it when it\n"
    "names a file. Without it the window opens on the folder of the last session:\n"
    "the folder, the title, the options and the window's size are remembered in\n"
    ORTHOLAY_SETTINGS_PLACE
    "\n"
    "Options:\n"
    "  -h, --help       display this help and exit\n"
    "  -v, --version    output version information and exit\n"
    "\n"
    "Qt's standard options are accepted as well, for example -platform NAME,\n"
    "-style NAME and -reverse." ORTHOLAY_DISPLAY_NOTE "\n";

// Index 0 is the program's name and is skipped. For example, ["ortholay", "-x", "--", "-dir"]
// skips "-x" as an option, lets "--" end the options, and returns "-dir".
QString FolderArgument(const QStringList& arguments) {
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // Only the first "--" ends the options. A second "--" after it is not an option, so it is
        // returned as the folder.
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // Empty arguments are skipped both before and after "--".
        if (argument.isEmpty() || (!optionsEnded && argument.startsWith(QLatin1Char('-')))) {
            continue;
        }
        if (argument.startsWith(QLatin1String("file:"))) {
            return QUrl(argument).toLocalFile();
        }
        return argument;
    }
    return QString();
}

}  // namespace ortholay
