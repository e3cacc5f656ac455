// Windows: a file's type has a program when the shell's association for its
// extension names one, the program ShellExecute's "open" would start.
// Windows' own thumbnail cache is the shell's and written by it alone, so
// the map caches nothing there.
#include "window/desktop_open.h"

#include <QFileInfo>

#include <string>

#include <windows.h>
#include <shlwapi.h>

namespace ortholay {

bool DesktopHasProgramFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.isEmpty()) {
        return false;
    }
    const std::wstring extension = (QLatin1Char('.') + suffix).toStdWString();
    DWORD size = 0;
    // Asked for the size alone: S_FALSE then says there is a program. A
    // type nothing is registered for fails instead of naming the shell's
    // "Open with" chooser.
    const HRESULT result = AssocQueryStringW(ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_EXECUTABLE,
                                             extension.c_str(), L"open", nullptr, &size);
    return (result == S_OK || result == S_FALSE) && size > 1;
}

QString DesktopThumbnailFolder() {
    return QString();
}

}  // namespace ortholay
