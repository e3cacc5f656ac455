// What the main window remembers between sessions, in QSettings
// (~/.config/ortholay/ortholay.conf): the folder, the title and href prefix,
// the options and the output format, the source grid, and the window's
// geometry. Read once by the program before it shows the window, written
// as the window closes.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <algorithm>

#include "window/folder_tree_view.h"
#include "window/labeled_line_edit.h"
#include "window/main_window.h"

namespace ortholay {

namespace {

// The designed size and place of the window on a screen with room for it.
constexpr QSize kDesignedSize(902, 666);
constexpr QPoint kDesignedPlace(143, 100);
// Room left around the window for the window manager's frame and title bar,
// which are not known before the window is shown.
constexpr QSize kFrameAllowance(16, 40);

QString FormatName(DocumentFormat format) {
    return QLatin1String(DocumentFormatName(format));
}

}  // namespace

std::unique_ptr<QSettings> MainWindow::openSettings() {
    // A fixed name rather than the program file's, so that a renamed or
    // relocated program finds the same settings.
    return std::make_unique<QSettings>(QStringLiteral("ortholay"), QStringLiteral("ortholay"));
}

// The window opens at its designed size and place where the screen has room
// for it, and otherwise as large as the screen's free area allows, at its top
// left: at 144 dpi on a 1366 x 768 screen the run and save buttons stay on
// screen.
void MainWindow::placeOnScreen() {
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown == nullptr) {
        resize(kDesignedSize);
        move(kDesignedPlace);
        return;
    }
    const QRect available = shown->availableGeometry();
    const QSize size =
        kDesignedSize.boundedTo(available.size() - kFrameAllowance).expandedTo(minimumSize());
    resize(size);
    const int x = std::max(available.left(),
                           std::min(available.left() + kDesignedPlace.x(),
                                    available.right() + 1 - kFrameAllowance.width() - size.width()));
    const int y = std::max(available.top(),
                           std::min(available.top() + kDesignedPlace.y(),
                                    available.bottom() + 1 - kFrameAllowance.height() - size.height()));
    move(x, y);
}

void MainWindow::readSettings() {
    const std::unique_ptr<QSettings> settings = openSettings();
    const QByteArray geometry = settings->value(QStringLiteral("window/geometry")).toByteArray();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);
    }
    restoreSplitterState(settings->value(QStringLiteral("window/splitters")).toByteArray());

    if (settings->contains(QStringLiteral("run/title"))) {
        titleEdit->setText(settings->value(QStringLiteral("run/title")).toString());
    }
    for (const auto& [key, box] : {std::pair{"run/convert", convertCheck},
                                   std::pair{"run/cut", cutCheck},
                                   std::pair{"run/pyramid", pyramidCheck},
                                   std::pair{"run/northUp", northUpCheck}}) {
        box->setChecked(settings->value(QLatin1String(key), box->isChecked()).toBool());
    }
    cutWidthEdit->setText(settings->value(QStringLiteral("run/cutWidth"), cutWidthEdit->text()).toString());
    cutHeightEdit->setText(settings->value(QStringLiteral("run/cutHeight"), cutHeightEdit->text()).toString());
    const QString format = settings->value(QStringLiteral("run/format")).toString();
    for (int item = 0; item < formatCombo->count(); ++item) {
        if (FormatName(static_cast<DocumentFormat>(formatCombo->itemData(item).toInt())) == format) {
            formatCombo->setCurrentIndex(item);
        }
    }
    if (settings->contains(QStringLiteral("run/grid"))) {
        const QString grid = settings->value(QStringLiteral("run/grid")).toString();
        const int item = gridCombo->findText(grid, Qt::MatchExactly);
        if (item >= 0) {
            gridCombo->setCurrentIndex(item);
        } else {
            gridCombo->setEditText(grid);
        }
    }

    // The folder last listed, when it is still there; the href prefix the
    // user had made of it (a URL, say) comes back with it.
    const QString folder = settings->value(QStringLiteral("run/folder")).toString();
    if (!folder.isEmpty() && QFileInfo(folder).isDir() && goToFolder(folder) &&
        settings->contains(QStringLiteral("run/hrefPrefix"))) {
        hrefPrefixEdit->setText(settings->value(QStringLiteral("run/hrefPrefix")).toString());
    }
}

void MainWindow::writeSettings() const {
    const std::unique_ptr<QSettings> settings = openSettings();
    settings->setValue(QStringLiteral("window/geometry"), saveGeometry());
    settings->setValue(QStringLiteral("window/splitters"), saveSplitterState());
    settings->setValue(QStringLiteral("run/folder"), folderTree->path());
    settings->setValue(QStringLiteral("run/title"), titleEdit->text());
    settings->setValue(QStringLiteral("run/hrefPrefix"), hrefPrefixEdit->text());
    settings->setValue(QStringLiteral("run/convert"), convertCheck->isChecked());
    settings->setValue(QStringLiteral("run/cut"), cutCheck->isChecked());
    settings->setValue(QStringLiteral("run/cutWidth"), cutWidthEdit->text());
    settings->setValue(QStringLiteral("run/cutHeight"), cutHeightEdit->text());
    settings->setValue(QStringLiteral("run/format"),
                       FormatName(static_cast<DocumentFormat>(formatCombo->currentData().toInt())));
    settings->setValue(QStringLiteral("run/grid"), gridCombo->currentText());
    settings->setValue(QStringLiteral("run/pyramid"), pyramidCheck->isChecked());
    settings->setValue(QStringLiteral("run/northUp"), northUpCheck->isChecked());
}

}  // namespace ortholay
