// The freedesktop.org desktops (X11, Wayland): the default program of a
// MIME type is what `xdg-mime query default TYPE` prints, nothing when
// there is none; xdg-open uses the same answer.
#include "window/desktop_open.h"

#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

namespace ortholay {

bool DesktopHasProgramFor(const QString& path) {
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty()) {
        return true;
    }
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    QProcess query;
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), type});
    if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit) {
        query.kill();
        query.waitForFinished(1000);
        return true;
    }
    return !query.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace ortholay
