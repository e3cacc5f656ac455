// ortholay-screenshot: shows the program's window on the X display, selects
// a folder in the tree, clicks the run button, waits for the document and
// saves a picture of the screen where the window stands. scripts/screenshot
// runs it under Xvfb.
//
//   ortholay-screenshot FOLDER PICTURE.png [PICTURE-WHILE-RUNNING.png]
//   ortholay-screenshot --map FOLDER PICTURE.png WRONG-GRID-PICTURE.png
//
// With --map, the window (made larger) shows the map tab on the folder
// instead: its second photograph unticked, its fourth current, the pointer
// over its fifth, every thumbnail in; then the same folder with the grid
// TWD97 TM2 zone 119 chosen in place of 121, zoomed out over Taiwan, where
// the photographs lie in the sea.
//
// With a third picture, the run cuts the photographs into tiles of 400 x
// 400 pixels, and the window is also grabbed while the run is under way,
// about a third of the way through, with the progress text naming the
// photograph and tile in hand: the window goes on painting then, with its
// inputs disabled.

#include <QCheckBox>
#include <QDir>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <QComboBox>
#include <QListWidget>

#include <cstdio>

#include "window/error_display.h"
#include "window/labeled_line_edit.h"
#include "window/ortholay_application.h"
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/main_window.h"
#include "window/map_pane.h"
#include "window/map_tabs.h"
#include "window/map_view.h"
#include "window/footprint_item.h"
#include "window/map_projection.h"

using ortholay::MainWindow;

namespace {

bool Grab(MainWindow& form, const QString& file) {
    QScreen* screen = form.screen();
    const QRect frame = form.frameGeometry();
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file);
}

int ShootMap(const QString& folder, const QString& picture, const QString& wrongGridPicture) {
    MainWindow form;
    form.resize(1180, 800);
    form.move(20, 20);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "ortholay-screenshot: the window was not shown\n");
        return 1;
    }
    ortholay::MapPane* pane = form.mapTabs->pane();
    form.mapTabs->showMap(true);
    QSignalSpy done(pane, &ortholay::MapPane::thumbnailsDone);
    if (!form.folderTree->selectPath(folder)) {
        std::fprintf(stderr, "ortholay-screenshot: %s is not in the tree\n", qPrintable(folder));
        return 1;
    }
    QTest::qWait(1500);
    form.folderTree->scrollTo(form.folderTree->currentIndex(), QAbstractItemView::PositionAtCenter);
    if (!QTest::qWaitFor([&] { return pane->footprintCount() > 4 && !done.isEmpty(); }, 60000)) {
        std::fprintf(stderr, "ortholay-screenshot: the map did not fill in\n");
        return 1;
    }
    form.worldFileList->item(1)->setCheckState(Qt::Unchecked);
    form.worldFileList->setCurrentRow(3);
    QTest::mouseMove(pane->view()->viewport(),
                     pane->view()->mapFromScene(pane->footprint(4)->boundingRect().center()));
    QTest::qWait(700);
    if (!Grab(form, picture)) {
        std::fprintf(stderr, "ortholay-screenshot: cannot write %s\n", qPrintable(picture));
        return 1;
    }
    // The wrong grid: the same world files read in zone 119 lie two degrees
    // west, in the Taiwan Strait.
    QSignalSpy shown(pane, &ortholay::MapPane::footprintsShown);
    form.gridCombo->setCurrentIndex(form.gridCombo->findData(QStringLiteral("twd97-119")));
    if (!shown.wait(30000)) {
        std::fprintf(stderr, "ortholay-screenshot: the footprints were not redrawn\n");
        return 1;
    }
    // Taiwan and the strait.
    pane->view()->fitInView(QRectF(ortholay::map::ToScene(118.9, 25.6), ortholay::map::ToScene(122.3, 21.8)),
                            Qt::KeepAspectRatio);
    QTest::mouseMove(pane->view()->viewport(),
                     pane->view()->mapFromScene(pane->footprint(0)->boundingRect().center()));
    QTest::qWait(700);
    if (!Grab(form, wrongGridPicture)) {
        std::fprintf(stderr, "ortholay-screenshot: cannot write %s\n", qPrintable(wrongGridPicture));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ortholay::OrtholayApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 5 && arguments[1] == QLatin1String("--map")) {
        ortholay::SetApplicationTitle(QStringLiteral("Ortholay"));
        return ShootMap(QDir(arguments[2]).absolutePath(), arguments[3], arguments[4]);
    }
    // --maximised shows the window maximised, filling the screen.
    const bool maximised = arguments.removeAll(QStringLiteral("--maximised")) > 0;
    if (arguments.size() != 3 && arguments.size() != 4) {
        std::fprintf(stderr, "usage: ortholay-screenshot [--maximised] FOLDER PICTURE.png "
                             "[PICTURE-WHILE-RUNNING.png]\n");
        return 2;
    }
    // The window as the program itself shows it.
    ortholay::SetApplicationTitle(QStringLiteral("Ortholay"));
    const QString folder = QDir(arguments[1]).absolutePath();
    const QString picture = arguments[2];
    const QString runningPicture = arguments.size() == 4 ? arguments[3] : QString();

    MainWindow form;
    if (maximised) {
        form.showMaximized();
    } else {
        form.show();
    }
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "ortholay-screenshot: the window was not shown\n");
        return 1;
    }
    if (!form.folderTree->selectPath(folder)) {
        std::fprintf(stderr, "ortholay-screenshot: %s is not in the tree\n", qPrintable(folder));
        return 1;
    }
    // Let the tree read the levels it shows before the run starts.
    QTest::qWait(1500);
    form.folderTree->scrollTo(form.folderTree->currentIndex(),
                                  QAbstractItemView::PositionAtCenter);

    const auto grab = [&form](const QString& file) {
        QScreen* screen = form.screen();
        const QRect frame = form.frameGeometry();
        return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(file);
    };

    if (!runningPicture.isEmpty()) {
        form.cutCheck->setChecked(true);
        form.cutWidthEdit->setText(QStringLiteral("400"));
        form.cutHeightEdit->setText(QStringLiteral("400"));
    }
    QSignalSpy finished(&form, &MainWindow::runFinished);
    QTest::mouseClick(form.runButton, Qt::LeftButton);
    if (!runningPicture.isEmpty()) {
        (void)QTest::qWaitFor(
            [&form] {
                return (form.progressBar->value() >= 30 && form.statusText().contains(QStringLiteral("圖塊"))) ||
                       !form.isRunning();
            },
            120000);
        QTest::qWait(100);
        if (!form.isRunning()) {
            std::fprintf(stderr, "ortholay-screenshot: the run ended too soon for a picture\n");
        } else if (!grab(runningPicture)) {
            std::fprintf(stderr, "ortholay-screenshot: cannot write %s\n", qPrintable(runningPicture));
            return 1;
        }
    }
    if (!finished.wait(120000)) {
        std::fprintf(stderr, "ortholay-screenshot: the run did not end\n");
        return 1;
    }
    QTest::qWait(500);

    if (!grab(picture)) {
        std::fprintf(stderr, "ortholay-screenshot: cannot write %s\n", qPrintable(picture));
        return 1;
    }
    return 0;
}
