// The freedesktop.org desktops (X11, Wayland): the default program of a
// MIME type is what `xdg-mime query default TYPE` prints, nothing when
// there is none; xdg-open uses the same answer. Thumbnails are shared with
// the file managers in the desktops' common cache.
#include "window/desktop_open.h"

#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>

#include "run/thumbnails.h"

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

QString DesktopThumbnailFolder() {
    return QString::fromStdString(
        DefaultThumbnailFolder([](const char* name) { return std::getenv(name); }));
}

}  // namespace ortholay
