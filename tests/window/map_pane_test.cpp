// The map pane on its own, offscreen: footprints on the core's corners,
// ticks, selection both ways, hover and pointer texts, thumbnails from the
// cache on a second opening, redraws when the grid or a world file changes,
// the coastline, and the view's keys.

#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QComboBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabBar>

#include "run/footprints.h"
#include "window/main_window.h"
#include "window/map_tabs.h"
#include "tests/window/app_test_support.h"
#include "window/footprint_item.h"
#include "window/map_pane.h"
#include "window/map_projection.h"
#include "window/map_view.h"
#include "window/thumbnail_loader.h"

using namespace ortholay;

namespace {

// Three photographs side by side (0.5 m pixels, TWD97 TM2 121 near Taipei)
// and one whose world file misses its last items.
QStringList WriteFolder(const QString& folder) {
    // Each of the three photographs is 400 pixels of 0.5 m, so 200 m wide; stepping the x value by
    // 200 m per photograph makes a1, a2 and a3 abut east to west. For example, a2 starts at
    // 304200.25.
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("a%1").arg(i + 1);
        testing::WriteFile(folder + QLatin1Char('/') + name + QStringLiteral(".jpg"), testing::TestJpeg(400, 300));
        testing::WriteFile(folder + QLatin1Char('/') + name + QStringLiteral(".jgw"),
                           testing::WorldFileText(0.5, -0.5, 304000.25 + 200 * i, 2771000.75));
    }
    // bad.jpg decodes but its world file has only two of the six lines a world file needs. It is
    // therefore listed but never placed, which is the case behind the count of 3 below and the
    // note naming bad.jgw.
    testing::WriteFile(folder + QStringLiteral("/bad.jpg"), testing::TestJpeg(40, 30));
    testing::WriteFile(folder + QStringLiteral("/bad.jgw"), "0.5\n0\n");
    // These names are relative to the folder, and their order is the list order that footprint
    // indices follow; bad.jgw is index 3.
    return {QStringLiteral("a1.jgw"), QStringLiteral("a2.jgw"), QStringLiteral("a3.jgw"), QStringLiteral("bad.jgw")};
}

// The spy counts every emission since it was made, so `count` is cumulative: the fifth redraw of
// one spy waits for 5, not 1. It gives up after 10 s.
bool WaitShown(MapPane& pane, QSignalSpy& shown, int count = 1) {
    return QTest::qWaitFor([&] { return shown.count() >= count; }, 10000) && pane.footprintCount() >= 0;
}

// The result is in viewport coordinates, which is what the QTest mouse calls on
// `view()->viewport()` expect.
QPoint OnScreen(const MapPane& pane, QPointF scene) {
    return pane.view()->mapFromScene(scene);
}

}  // namespace

// Each slot makes its own temporary folder and thumbnail cache, so no slot sees another's files or
// cached thumbnails.
class MapPaneTest : public QObject {
    Q_OBJECT

private slots:
    void footprintsLieOnTheCoreCorners();
    void ticksStatesAndClicks();
    void selectionFollowsTheList();
    void hoverAndPointerName();
    void thumbnailsComeAndAreCachedForTheNextOpening();
    void gridOriginAndWorldFileChangesRedraw();
    void keysPanAndZoom();
    void coastlineIsThere();
    void besideTheDocumentInTheWindow();
};

void MapPaneTest::footprintsLieOnTheCoreCorners() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    // One tick flag per name, in list order; here all four entries are ticked.
    pane.showFolder(dir.path(), names, {true, true, true, true});
    QVERIFY(WaitShown(pane, shown));
    // The signal's argument is the number placed: three, because bad.jgw is left out.
    QCOMPARE(shown.first().first().toInt(), 3);
    QCOMPARE(pane.footprintCount(), 3);
    // Footprints are indexed by list position, so the unplaced bad.jgw at index 3 leaves a null
    // slot rather than shifting later indices.
    QVERIFY(pane.footprint(3) == nullptr);
    QVERIFY2(pane.noteText().contains(QStringLiteral("bad.jgw")), qPrintable(pane.noteText()));

    FootprintSettings settings;
    settings.folder = dir.path().toStdString();
    for (const QString& name : names) {
        settings.names.push_back(name.toStdString());
    }
    // The run code computes the same footprints independently, and the pane's corners are checked
    // against them.
    const FootprintSet set = ComputeFootprints(settings);
    for (int i = 0; i < 3; ++i) {
        const GroundQuad& quad = set.photos[static_cast<std::size_t>(i)].corners;
        const QPolygonF& corners = pane.footprint(i)->corners();
        QCOMPARE(corners.size(), 4);
        // The pane's polygon runs lower-left, lower-right, upper-right, upper-left; index 3 is the
        // upper-left corner used in later slots.
        const GeoPoint expected[] = {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft};
        for (int c = 0; c < 4; ++c) {
            // Corners are stored in scene units, so they are turned back to longitude and latitude
            // before the comparison to 1e-9 degrees.
            const QPointF lonLat = map::ToLonLat(corners[c]);
            QVERIFY(std::fabs(lonLat.x() - static_cast<double>(expected[c].x)) < 1e-9);
            QVERIFY(std::fabs(lonLat.y() - static_cast<double>(expected[c].y)) < 1e-9);
        }
    }
    // Every photograph in view after the folder is shown.
    const QRectF visible = pane.view()->mapToScene(pane.view()->viewport()->rect()).boundingRect();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(visible.contains(pane.footprint(i)->boundingRect()));
    }
}

void MapPaneTest::ticksStatesAndClicks() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    QStringList names = WriteFolder(dir.path());
    // A photograph whose header reads but whose data ends early: placed,
    // and failed once its thumbnail is tried.
    QByteArray cut = testing::TestJpeg(400, 300);
    // Halving keeps the JPEG header, so the photograph can be sized and placed, but its pixel data
    // ends early.
    cut.truncate(cut.size() / 2);
    testing::WriteFile(dir.path() + QStringLiteral("/cut.jpg"), cut);
    // cut.jgw sits 200 m south of a1; a 300-pixel photograph is 150 m tall, so cut lies clear of
    // a1.
    testing::WriteFile(dir.path() + QStringLiteral("/cut.jgw"), testing::WorldFileText(0.5, -0.5, 304000.25, 2770800.75));
    names << QStringLiteral("cut.jgw");
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    QSignalSpy done(&pane, &MapPane::thumbnailsDone);
    // Index 1 (a2) starts unticked, which is why the first click below ticks it.
    pane.showFolder(dir.path(), names, {true, false, true, true, true});
    QVERIFY(WaitShown(pane, shown));
    QCOMPARE(pane.footprint(0)->state(), FootprintItem::State::Ticked);
    QCOMPARE(pane.footprint(1)->state(), FootprintItem::State::Unticked);
    // A thumbnail can only fail once the loader has tried it, so the Failed state is checked after
    // thumbnailsDone, waiting up to 20 s.
    QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
    QCOMPARE(pane.footprint(4)->state(), FootprintItem::State::Failed);
    QVERIFY2(pane.footprint(4)->toolTip().contains(QStringLiteral("JPEG error")), qPrintable(pane.footprint(4)->toolTip()));
    // setFailed overrides a placed, ticked footprint's state from outside, as when the run reports
    // the file.
    pane.setFailed(2, QStringLiteral("Cannot open file x"));
    QCOMPARE(pane.footprint(2)->state(), FootprintItem::State::Failed);

    // A click ticks or unticks and makes the photograph current, as a click
    // on the list's box does.
    QSignalSpy toggled(&pane, &MapPane::tickToggled);
    QSignalSpy current(&pane, &MapPane::currentChanged);
    const QPoint centre1 = OnScreen(pane, pane.footprint(1)->boundingRect().center());
    // The click carries the index and the new tick state in tickToggled, and also makes footprint
    // 1 current.
    QTest::mouseClick(pane.view()->viewport(), Qt::LeftButton, {}, centre1);
    QCOMPARE(toggled.count(), 1);
    QCOMPARE(toggled.first().at(0).toInt(), 1);
    QCOMPARE(toggled.first().at(1).toBool(), true);
    QCOMPARE(current.last().first().toInt(), 1);
    QCOMPARE(pane.footprint(1)->state(), FootprintItem::State::Ticked);
    QVERIFY(pane.footprint(1)->isCurrent());
    // The same spot clicked again unticks it, so a click toggles rather than only ticks.
    QTest::mouseClick(pane.view()->viewport(), Qt::LeftButton, {}, centre1);
    QCOMPARE(toggled.last().at(1).toBool(), false);
    QCOMPARE(pane.footprint(1)->state(), FootprintItem::State::Unticked);

    // A drag pans and ticks nothing.
    const QPointF before = pane.view()->mapToScene(pane.view()->viewport()->rect().center());
    QTest::mousePress(pane.view()->viewport(), Qt::LeftButton, {}, centre1);
    // The move is built by hand so that its buttons field holds the pressed left button, which
    // turns the press, move and release into a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(centre1 + QPoint(60, 40)),
                     pane.view()->viewport()->mapToGlobal(QPointF(centre1 + QPoint(60, 40))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.view()->viewport(), &move);
    QTest::mouseRelease(pane.view()->viewport(), Qt::LeftButton, {}, centre1 + QPoint(60, 40));
    // The count stays at 2: the drag added no toggle to the two clicks.
    QCOMPARE(toggled.count(), 2);
    const QPointF after = pane.view()->mapToScene(pane.view()->viewport()->rect().center());
    // Dragging the content right and down by 60 and 40 pixels brings into view what lay left and
    // up, so the scene centre's x and y both decrease.
    QVERIFY(after.x() < before.x() && after.y() < before.y());
    // A click on the sea does nothing.
    QTest::mouseClick(pane.view()->viewport(), Qt::LeftButton, {}, QPoint(3, 3));
    QCOMPARE(toggled.count(), 2);
}

void MapPaneTest::selectionFollowsTheList() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    pane.showFolder(dir.path(), names, {true, true, true, true});
    QVERIFY(WaitShown(pane, shown));
    // Zoomed onto the first photograph, the third is out of view; making it
    // current brings it in.
    pane.view()->fitInView(pane.footprint(0)->boundingRect());
    const auto visible = [&] { return pane.view()->mapToScene(pane.view()->viewport()->rect()).boundingRect(); };
    QVERIFY(!visible().intersects(pane.footprint(2)->boundingRect()));
    // setCurrent both marks the footprint and scrolls it into view; the intersection check after
    // it depends on that scroll.
    pane.setCurrent(2);
    QVERIFY(pane.footprint(2)->isCurrent());
    QVERIFY(visible().intersects(pane.footprint(2)->boundingRect()));
    pane.setCurrent(0);
    QVERIFY(!pane.footprint(2)->isCurrent());
    QVERIFY(pane.footprint(0)->isCurrent());
    // setTicked changes only the drawn state, with no click involved.
    pane.setTicked(0, false);
    QCOMPARE(pane.footprint(0)->state(), FootprintItem::State::Unticked);
}

void MapPaneTest::hoverAndPointerName() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    pane.showFolder(dir.path(), names, {true, true, true, true});
    QVERIFY(WaitShown(pane, shown));
    pane.view()->fitInView(pane.footprint(1)->boundingRect());
    // The pointer over the second photograph's upper-left corner, nudged
    // a pixel inside.
    const QPoint corner = OnScreen(pane, pane.footprint(1)->corners()[3]) + QPoint(1, 1);
    QTest::mouseMove(pane.view()->viewport(), corner);
    // Hover text is set from the hover event, so it is polled for up to 2 s.
    QVERIFY(QTest::qWaitFor([&] { return !pane.hoverText().isEmpty(); }, 2000));
    QVERIFY2(pane.hoverText().startsWith(QStringLiteral("a2.jgw")), qPrintable(pane.hoverText()));
    QVERIFY2(pane.hoverText().contains(QStringLiteral("400 × 300")), qPrintable(pane.hoverText()));
    QVERIFY2(pane.hoverText().contains(QStringLiteral("TWD97 / TM2 zone 121")), qPrintable(pane.hoverText()));
    // In the grid the corner is C - 0.25, F + 0.25 (pixel centres named by
    // the world file); the pointer is within a screen pixel or two of it.
    const QString text = pane.pointerText();
    // The separator between the grid's name and the numbers is a full-width colon.
    const QRegularExpression grid(QStringLiteral("TWD97 / TM2 zone 121：([0-9.]+), ([0-9.]+)"));
    const QRegularExpressionMatch match = grid.match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    const double metres = pane.view()->metresPerPixel();
    // For a2, C is 304200.25 and F is 2771000.75, so the corner is 304200.25 − 0.25 = 304200.0 and
    // 2771000.75 + 0.25 = 2771001.0. The tolerance is three screen pixels in metres.
    QVERIFY(std::fabs(match.captured(1).toDouble() - 304200.0) < 3 * metres);
    QVERIFY(std::fabs(match.captured(2).toDouble() - 2771001.0) < 3 * metres);
    QVERIFY2(text.contains(QStringLiteral("°E")) && text.contains(QStringLiteral("°N")), qPrintable(text));
}

void MapPaneTest::thumbnailsComeAndAreCachedForTheNextOpening() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    // The count is kept across both openings, so it must be 0 after the first opening and 3 after
    // the second.
    int fromCache = 0;
    for (int opening = 0; opening < 2; ++opening) {
        // A fresh pane each time, sharing only the cache directory, so whatever the second opening
        // finds must come from disk.
        MapPane pane(cache.path(), nullptr);
        pane.resize(800, 600);
        pane.show();
        QSignalSpy done(&pane, &MapPane::thumbnailsDone);
        // The pane is the connection's context, so the lambda is dropped with the pane at the end
        // of each pass.
        QObject::connect(pane.loader(), &ThumbnailLoader::thumbnailReady, &pane,
                         [&](int, const QImage&, bool cached) { fromCache += cached ? 1 : 0; });
        pane.showFolder(dir.path(), names, {true, true, true, true});
        QVERIFY(QTest::qWaitFor([&] { return done.count() > 0; }, 20000));
        QCOMPARE(pane.thumbnailCount(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(pane.footprint(i)->hasThumbnail());
            // A 400 × 300 photograph scaled to 128 pixels wide keeps its 4:3 shape: 300 × 128 /
            // 400 = 96.
            QCOMPARE(pane.footprint(i)->thumbnail().size(), QSize(128, 96));
        }
        QCOMPARE(fromCache, opening == 0 ? 0 : 3);
    }
    // Three files in the cache's "normal" folder, one per placed photograph; the second opening
    // added none.
    QCOMPARE(QDir(cache.path() + QStringLiteral("/normal")).entryList(QDir::Files).size(), 3);
}

void MapPaneTest::gridOriginAndWorldFileChangesRedraw() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    pane.showFolder(dir.path(), names, {true, true, true, true});
    QVERIFY(WaitShown(pane, shown, 1));
    const auto longitude = [&] { return map::ToLonLat(pane.footprint(0)->boundingRect().center()).x(); };
    const double zone121 = longitude();
    // The first spy count (1) is the initial showing; each later step below waits for the next
    // count.
    QVERIFY(std::fabs(zone121 - 121.54) < 0.01);
    // The same numbers in zone 119 lie two degrees west, in the strait.
    pane.setSourceCrs(QStringLiteral("twd97-119"));
    QVERIFY(WaitShown(pane, shown, 2));
    QVERIFY(std::fabs(longitude() - (zone121 - 2)) < 0.01);
    // The origin convention moves every corner by half a pixel.
    pane.setSourceCrs(QString());
    QVERIFY(WaitShown(pane, shown, 3));
    const QPointF centreCorner = pane.footprint(0)->corners()[3];
    // With the corner convention the world file's C and F name a pixel's outer corner, not its
    // centre, so the upper-left corner moves by half of 0.5 m.
    pane.setOrigin(WorldFileOrigin::Corner);
    QVERIFY(WaitShown(pane, shown, 4));
    const QPointF cornerCorner = pane.footprint(0)->corners()[3];
    // The scene x difference is scaled by map::GroundScale(25.04) into metres, to be compared with
    // 0.25 m.
    const double metres = (cornerCorner.x() - centreCorner.x()) * map::GroundScale(25.04);
    QVERIFY2(std::fabs(metres - 0.25) < 0.01, qPrintable(QString::number(metres)));
    // A world file written anew is drawn anew: a1 moved 1 km east.
    testing::WriteFile(dir.path() + QStringLiteral("/a1.jgw"),
                       testing::WorldFileText(0.5, -0.5, 305000.25, 2771000.75));
    QVERIFY(WaitShown(pane, shown, 5));
    const double moved = (pane.footprint(0)->corners()[3].x() - cornerCorner.x()) * map::GroundScale(25.04);
    QVERIFY2(std::fabs(moved - 1000) < 1, qPrintable(QString::number(moved)));
}

void MapPaneTest::keysPanAndZoom() {
    QTemporaryDir dir;
    QTemporaryDir cache;
    const QStringList names = WriteFolder(dir.path());
    MapPane pane(cache.path(), nullptr);
    pane.resize(800, 600);
    pane.show();
    QSignalSpy shown(&pane, &MapPane::footprintsShown);
    pane.showFolder(dir.path(), names, {true, true, true, true});
    QVERIFY(WaitShown(pane, shown));
    MapView* view = pane.view();
    const double home = view->metresPerPixel();
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    // Plus divides metres per pixel by 1.5; the 1% tolerance allows for rounding.
    QTest::keyClick(view, Qt::Key_Plus);
    QVERIFY(std::fabs(view->metresPerPixel() - home / 1.5) < home * 0.01);
    // Two minus steps from home/1.5 give home/1.5 × 1.5 × 1.5 = home × 1.5.
    QTest::keyClick(view, Qt::Key_Minus);
    QTest::keyClick(view, Qt::Key_Minus);
    QVERIFY(std::fabs(view->metresPerPixel() - home * 1.5) < home * 0.01);
    // Right and up move the view centre to larger scene x and smaller scene y.
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Up);
    const QPointF moved = view->mapToScene(view->viewport()->rect().center());
    QVERIFY(moved.x() > centre.x() && moved.y() < centre.y());
    // Home returns to the scale set when the folder was shown.
    QTest::keyClick(view, Qt::Key_Home);
    QVERIFY(std::fabs(view->metresPerPixel() - home) < home * 0.01);
    // A wheel notch zooms in by a quarter about the pointer.
    const QPoint at(200, 150);
    const QPointF under = view->mapToScene(at);
    // An angle delta of 120 is one standard wheel notch. The event goes straight to the viewport,
    // at the point under test.
    QWheelEvent wheel(QPointF(at), view->viewport()->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    QVERIFY(std::fabs(view->metresPerPixel() - home / 1.25) < home * 0.01);
    const QPointF stillUnder = view->mapToScene(at);
    // The scene point under the pointer may drift by at most two screen pixels, which shows the
    // zoom is anchored at the pointer and not at the centre.
    QVERIFY(QLineF(under, stillUnder).length() < 2 * view->metresPerPixel());
    // The graticule's step keeps four or more lines across the view.
    const QPointF west = map::ToLonLat(view->mapToScene(view->viewport()->rect().topLeft()));
    const QPointF east = map::ToLonLat(view->mapToScene(view->viewport()->rect().topRight()));
    // graticuleStep is in degrees, as is the longitude span it divides.
    QVERIFY((east.x() - west.x()) / view->graticuleStep() >= 4);
}

void MapPaneTest::coastlineIsThere() {
    QTemporaryDir cache;
    // The pane is never shown and given no folder, so the coastline is in the scene from
    // construction.
    MapPane pane(cache.path(), nullptr);
    const auto onLand = [&](double lon, double lat) {
        const QPointF p = map::ToScene(lon, lat);
        for (QGraphicsItem* item : pane.scene()->items(p)) {
            // items() matches on bounding shapes, so the path itself must also contain the point.
            // Without this, a point at sea inside a coastline's bounding box would count as land.
            if (auto* path = qgraphicsitem_cast<QGraphicsPathItem*>(item); path != nullptr && path->path().contains(p)) {
                return true;
            }
        }
        return false;
    };
    QVERIFY(onLand(121.0, 23.8));   // Taiwan's mountains
    QVERIFY(onLand(116.4, 39.9));   // the mainland
    QVERIFY(!onLand(120.5, 21.5));  // south of Taiwan, at sea
    QVERIFY(!onLand(-140, 0));      // the Pacific
}

// In the window: a tab beside the document (Ctrl+M), following the list's
// folder, ticks, current entry and source grid, and the list following the
// map's clicks.
void MapPaneTest::besideTheDocumentInTheWindow() {
    QTemporaryDir dir;
    const QStringList names = WriteFolder(dir.path());
    // The recorder collects every message box for the whole test; the last check demands it stays
    // empty.
    testing::MessageRecorder recorder;
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    MapPane* pane = window.mapTabs->pane();
    QVERIFY(!pane->isVisible());
    QVERIFY(window.documentView->isVisible());
    // The map pane and the document share one place, with one shown at a time.
    QCOMPARE(pane->geometry(), window.documentView->geometry());
    // Ctrl+M brings the map tab, index 1, to the front in place of the document.
    QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier);
    QVERIFY(pane->isVisible());
    QVERIFY(!window.documentView->isVisible());
    QCOMPARE(window.mapTabs->tabs()->currentIndex(), 1);

    QSignalSpy shown(pane, &MapPane::footprintsShown);
    // goToFolder is retried until it succeeds, for up to 20 s.
    QVERIFY(QTest::qWaitFor([&] { return window.goToFolder(dir.path()); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return window.worldFileList->count() == names.size(); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return pane->footprintCount() == 3; }, 20000));
    // Clearing the spy makes the count of 1 below mean the redraw caused by the grid change.
    shown.clear();

    // List to map.
    window.worldFileList->item(1)->setCheckState(Qt::Unchecked);
    QCOMPARE(pane->footprint(1)->state(), FootprintItem::State::Unticked);
    window.worldFileList->setCurrentRow(2);
    QVERIFY(pane->footprint(2)->isCurrent());
    // Map to list.
    const QPoint centre0 = pane->view()->mapFromScene(pane->footprint(0)->boundingRect().center());
    // Footprint 0 was ticked, so the click unchecks list item 0 and makes row 0 current, taking
    // current from footprint 2.
    QTest::mouseClick(pane->view()->viewport(), Qt::LeftButton, {}, centre0);
    QCOMPARE(window.worldFileList->item(0)->checkState(), Qt::Unchecked);
    QCOMPARE(window.worldFileList->currentRow(), 0);
    QVERIFY(!pane->footprint(2)->isCurrent());
    // While a run goes the list is disabled, and the map ticks nothing.
    window.worldFileList->setEnabled(false);
    // With the list disabled, the same click must change neither the list nor the footprint.
    QTest::mouseClick(pane->view()->viewport(), Qt::LeftButton, {}, centre0);
    QCOMPARE(window.worldFileList->item(0)->checkState(), Qt::Unchecked);
    QCOMPARE(pane->footprint(0)->state(), FootprintItem::State::Unticked);
    window.worldFileList->setEnabled(true);
    // The run takes what the map ticked.
    const RunSettings settings = window.readRunSettings();
    QCOMPARE(settings.entries[0].ticked, false);
    QCOMPARE(settings.entries[1].ticked, false);
    QCOMPARE(settings.entries[2].ticked, true);

    // The source grid chosen in the window moves the footprints.
    const double before = map::ToLonLat(pane->footprint(0)->boundingRect().center()).x();
    // The item is found by its data, not its shown text.
    window.gridCombo->setCurrentIndex(window.gridCombo->findData(QStringLiteral("twd97-119")));
    QVERIFY(WaitShown(*pane, shown, 1));
    QVERIFY(std::fabs(map::ToLonLat(pane->footprint(0)->boundingRect().center()).x() - (before - 2)) < 0.01);
    // Ticks survive the redraw.
    QCOMPARE(pane->footprint(0)->state(), FootprintItem::State::Unticked);
    QCOMPARE(pane->footprint(2)->state(), FootprintItem::State::Ticked);

    // The document is one click away.
    QTest::mouseClick(window.mapTabs->tabs(), Qt::LeftButton, {},
                      window.mapTabs->tabs()->tabRect(0).center());
    QVERIFY(window.documentView->isVisible());
    QVERIFY(!pane->isVisible());
    QVERIFY(recorder.messages().empty());
}

// QTEST_MAIN creates the application and runs the private slots in their declared order.
QTEST_MAIN(MapPaneTest)
#include "map_pane_test.moc"
