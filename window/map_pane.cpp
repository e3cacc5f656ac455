/*
 * Shows the photographs of a folder as footprints on a coastline map, each with its thumbnail, and
 * reports what lies under the pointer. showFolder, setSourceCrs and setOrigin each feed recompute,
 * which computes the footprints on a worker thread. When the result arrives, showFootprints
 * replaces the scene items and hands the placed photographs to the thumbnail loader, whose results
 * land on the items by index. The ticked and current state is held by index in ticked_ and
 * current_ and applied to items as they are made, so it survives a recompute. A file watcher,
 * debounced by a timer, triggers the same recompute when world files change on disk.
 */
#include "window/map_pane.h"

#include <QFileSystemWatcher>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "common/error.h"
#include "run/footprints.h"
#include "window/coastline.h"
#include "window/desktop_open.h"
#include "window/footprint_item.h"
#include "window/map_projection.h"
#include "window/map_view.h"
#include "window/thumbnail_loader.h"

namespace ortholay {

namespace {

// Fill and outline of the coastline polygons drawn beneath the footprints.
const QColor kLand(0xf2, 0xee, 0xe2);
const QColor kCoast(0x9a, 0x8f, 0x70);

// The four corners are taken in ring order (lower-left, lower-right, upper-right, upper-left), so
// the polygon outlines the quad without crossing itself.
QPolygonF SceneQuad(const GroundQuad& quad) {
    QPolygonF polygon;
    for (const GeoPoint& p : {quad.lowerLeft, quad.lowerRight, quad.upperRight, quad.upperLeft}) {
        polygon << map::ToScene(static_cast<double>(p.x), static_cast<double>(p.y));
    }
    return polygon;
}

// Magnitude to six decimals, a degree sign and a hemisphere letter: -122.5 with 'E' and 'W' gives
// "122.500000°W".
QString Degrees(double value, QChar positive, QChar negative) {
    return QString::number(std::fabs(value), 'f', 6) + QChar(0x00B0) + (value < 0 ? negative : positive);
}

}  // namespace

// Delegates with the desktop's thumbnail folder.
MapPane::MapPane(QWidget* parent) : MapPane(DesktopThumbnailFolder(), parent) {}

MapPane::MapPane(const QString& thumbnailFolder, QWidget* parent)
    : QWidget(parent),
      scene_(new QGraphicsScene(this)),
      view_(new MapView(scene_, this)),
      hover_(new QLabel(this)),
      pointer_(new QLabel(this)),
      note_(new QLabel(this)),
      loader_(new ThumbnailLoader(thumbnailFolder, this)),
      watcher_(new QFileSystemWatcher(this)),
      refreshTimer_(new QTimer(this)),
      repaintTimer_(new QTimer(this)),
      computing_(new QFutureWatcher<std::shared_ptr<FootprintSet>>(this)) {
    // Far more items are added than removed, and most stay put: the
    // scene's BSP index finds what is on screen among thousands.
    scene_->setItemIndexMethod(QGraphicsScene::BspTreeIndex);
    for (const QPainterPath& land : LoadCoastline()) {
        // A zero-width pen is cosmetic in Qt, so the coast stays one pixel wide at any zoom.
        auto* item = scene_->addPath(land, QPen(kCoast, 0), QBrush(kLand));
        item->setZValue(0);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(view_, 1);
    // The note carries errors: a whole set that failed, or photographs that could not be placed.
    note_->setStyleSheet(QStringLiteral("color: #b02020"));
    note_->setWordWrap(true);
    note_->hide();
    layout->addWidget(note_);
    // Two lines below the map: the photograph under the pointer, and where
    // the pointer is.
    auto* status = new QVBoxLayout;
    status->setContentsMargins(4, 0, 4, 2);
    status->setSpacing(0);
    for (QLabel* label : {hover_, pointer_}) {
        label->setTextFormat(Qt::PlainText);
        label->setMinimumWidth(0);
        // Ignored horizontally, so a long name or coordinate line is cut off instead of widening
        // the pane.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        status->addWidget(label);
    }
    layout->addLayout(status);
    view_->setToolTip(QString());

    connect(view_, &MapView::footprintClicked, this, &MapPane::onClicked);
    connect(view_, &MapView::footprintHovered, this, &MapPane::onHovered);
    connect(view_, &MapView::pointerMoved, this, &MapPane::onPointer);
    connect(view_, &MapView::pointerLeft, this, [this] { pointer_->clear(); });
    connect(view_, &MapView::viewChanged, loader_, &ThumbnailLoader::setFocus);
    // Thumbnails arrive one at a time; the 100 ms single-shot timer is started only when idle, so
    // a burst causes at most one viewport repaint per interval instead of one per image.
    connect(loader_, &ThumbnailLoader::thumbnailReady, this, [this](int index, const QImage& image, bool) {
        if (FootprintItem* item = footprint(index)) {
            item->setThumbnail(image, false);
            ++thumbnails_;
            if (!repaintTimer_->isActive()) {
                repaintTimer_->start();
            }
        }
    });
    // Other items that leave the map's look unchanged are not reported from here.
    repaintTimer_->setSingleShot(true);
    repaintTimer_->setInterval(100);
    connect(repaintTimer_, &QTimer::timeout, this, [this] { view_->viewport()->update(); });
    connect(loader_, &ThumbnailLoader::thumbnailFailed, this, [this](int index, const QString& why) {
        if (FootprintItem* item = footprint(index)) {
            item->setFailed(why);
        }
    });
    // The last images may still be waiting on the timer, so it is stopped and the viewport
    // repainted at once.
    connect(loader_, &ThumbnailLoader::finished, this, [this] {
        repaintTimer_->stop();
        view_->viewport()->update();
        emit thumbnailsDone();
    });
    connect(computing_, &QFutureWatcherBase::finished, this, &MapPane::showFootprints);
    // A world file or .prj written (often several at once): one redraw.
    refreshTimer_->setSingleShot(true);
    refreshTimer_->setInterval(300);
    connect(refreshTimer_, &QTimer::timeout, this, &MapPane::refresh);
    connect(watcher_, &QFileSystemWatcher::fileChanged, refreshTimer_, qOverload<>(&QTimer::start));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, refreshTimer_, qOverload<>(&QTimer::start));
}

MapPane::~MapPane() {
    // Blocks until any footprint computation still running on the worker thread has returned,
    // before the watcher and its children go.
    loader_->cancel();
    computing_->waitForFinished();
}

void MapPane::showFolder(const QString& folder, const QStringList& names, const QList<bool>& ticked) {
    const bool sameFolder = folder == folder_;
    folder_ = folder;
    names_ = names;
    ticked_ = ticked;
    // Missing tick states default to ticked, so ticked_ is at least as long as names_.
    while (ticked_.size() < names_.size()) {
        ticked_.append(true);
    }
    // Indices from the previous list mean nothing in the new one.
    current_ = -1;
    recompute();
    // The watch list is rebuilt only for a new folder; for the same folder the refresh path
    // rebuilds it.
    if (!sameFolder) {
        watchFiles();
    }
}

void MapPane::setSourceCrs(const QString& sourceCrs) {
    if (sourceCrs == sourceCrs_) {
        return;
    }
    sourceCrs_ = sourceCrs;
    recompute();
}

void MapPane::setOrigin(WorldFileOrigin origin) {
    if (origin == origin_) {
        return;
    }
    origin_ = origin;
    recompute();
}

void MapPane::refresh() {
    recompute();
    watchFiles();
}

void MapPane::watchFiles() {
    // Everything watched is dropped first, so only the folder and its current names remain
    // watched.
    if (!watcher_->files().isEmpty()) {
        watcher_->removePaths(watcher_->files());
    }
    if (!watcher_->directories().isEmpty()) {
        watcher_->removePaths(watcher_->directories());
    }
    // With no folder nothing is watched at all.
    if (folder_.isEmpty()) {
        return;
    }
    QStringList paths = {folder_};
    for (const QString& name : names_) {
        paths << folder_ + QLatin1Char('/') + name;
    }
    watcher_->addPaths(paths);
}

void MapPane::recompute() {
    // Pending thumbnail jobs refer to the items that are about to be replaced.
    loader_->cancel();
    if (folder_.isEmpty()) {
        // No folder: nothing on the map.
        for (FootprintItem* item : items_) {
            // Deleting a graphics item also takes it out of its scene; entries for unplaced
            // photographs are null, and deleting null does nothing.
            delete item;
        }
        items_.clear();
        // With no set, the hover and pointer handlers find no photographs.
        set_.reset();
        note_->hide();
        return;
    }
    FootprintSettings settings;
    settings.folder = folder_.toStdString();
    for (const QString& name : names_) {
        settings.names.push_back(name.toStdString());
    }
    settings.sourceCrs = sourceCrs_.toStdString();
    settings.origin = origin_;
    // On a worker thread: only headers and world files are read. A newer
    // computation replaces this one in the watcher, which then reports only
    // the newer.
    computing_->setFuture(QtConcurrent::run([settings]() -> std::shared_ptr<FootprintSet> {
        auto set = std::make_shared<FootprintSet>();
        try {
            *set = ComputeFootprints(settings);
        } catch (const Error& e) {
            // The whole set failed (a grid that cannot be used, a folder
            // that cannot be listed): no photograph, and why.
            set->photos.clear();
            // A single photograph with an empty name marks a whole-set failure; showFootprints
            // recognises it by that shape.
            PhotoFootprint failure;
            failure.error = e.what();
            set->photos.push_back(failure);
        }
        return set;
    }));
}

void MapPane::showFootprints() {
    std::shared_ptr<FootprintSet> set = computing_->result();
    for (FootprintItem* item : items_) {
        if (item != nullptr) {
            scene_->removeItem(item);
            delete item;
        }
    }
    items_.clear();
    thumbnails_ = 0;
    set_ = set;
    QStringList unplaced;
    // The whole-set failure written by the worker: its message goes to the note and the list is
    // emptied, so no items are made.
    if (set->photos.size() == 1 && set->photos[0].name.empty()) {
        note_->setText(QString::fromStdString(MessageForDisplay(set->photos[0].error)));
        note_->show();
        set->photos.clear();
    } else {
        note_->hide();
    }
    // One slot per photograph, null for those not placed, so a photograph's index is also its
    // item's index.
    items_.assign(set->photos.size(), nullptr);
    QRectF all;
    std::vector<ThumbnailLoader::Job> jobs;
    int placed = 0;
    for (std::size_t i = 0; i < set->photos.size(); ++i) {
        const PhotoFootprint& photo = set->photos[i];
        if (!photo.placed) {
            unplaced << QString::fromStdString(photo.name) + QStringLiteral("：") +
                            QString::fromStdString(MessageForDisplay(photo.error));
            continue;
        }
        auto* item = new FootprintItem(static_cast<int>(i), SceneQuad(photo.corners));
        item->setToolTip(QString::fromStdString(photo.name));
        // Past the end of ticked_ a footprint shows as ticked.
        item->setTicked(static_cast<int>(i) < ticked_.size() ? ticked_[static_cast<int>(i)] : true);
        item->setCurrent(static_cast<int>(i) == current_);
        scene_->addItem(item);
        items_[i] = item;
        // Stays empty when nothing is placed, and the view's home is then left as it was.
        all = all.united(item->boundingRect());
        jobs.push_back({static_cast<int>(i), QString::fromStdString(photo.photoPath),
                        item->boundingRect().center()});
        ++placed;
    }
    if (!unplaced.isEmpty()) {
        // At most three failures are named; with five, three are listed and an ellipsis follows.
        const int shown = 3;
        QString text = QStringLiteral("%1 張照片無法定位：").arg(unplaced.size()) +
                       QStringList(unplaced.mid(0, shown)).join(QStringLiteral("；"));
        if (unplaced.size() > shown) {
            text += QStringLiteral("…");
        }
        note_->setText(text);
        note_->show();
    }
    if (!all.isEmpty()) {
        view_->setHome(all);
    }
    emit footprintsShown(placed);
    // Jobs carry each footprint's centre; the loader also gets the scene point at the viewport's
    // centre.
    loader_->start(std::move(jobs), view_->mapToScene(view_->viewport()->rect().center()));
}

FootprintItem* MapPane::footprint(int index) const {
    // Null for an index out of range and for a photograph that was not placed.
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
        return nullptr;
    }
    return items_[static_cast<std::size_t>(index)];
}

int MapPane::footprintCount() const {
    int count = 0;
    // Counts only the placed photographs, not every entry.
    for (FootprintItem* item : items_) {
        count += item != nullptr ? 1 : 0;
    }
    return count;
}

void MapPane::setTicked(int index, bool ticked) {
    // The state is kept even when the photograph has no item, so a later recompute restores it.
    if (index >= 0 && index < ticked_.size()) {
        ticked_[index] = ticked;
    }
    if (FootprintItem* item = footprint(index)) {
        item->setTicked(ticked);
    }
}

void MapPane::setCurrent(int index) {
    // Passing -1 clears the current footprint without marking another.
    if (index == current_) {
        return;
    }
    if (FootprintItem* old = footprint(current_)) {
        old->setCurrent(false);
    }
    current_ = index;
    if (FootprintItem* item = footprint(index)) {
        item->setCurrent(true);
        // Brought into view when it is not, without changing the zoom.
        const QRectF visible = view_->mapToScene(view_->viewport()->rect()).boundingRect();
        if (!visible.intersects(item->boundingRect())) {
            view_->centerOn(item);
        }
    }
}

void MapPane::setFailed(int index, const QString& why) {
    if (FootprintItem* item = footprint(index)) {
        item->setFailed(why);
    }
}

void MapPane::setTicksEnabled(bool enabled) {
    ticksEnabled_ = enabled;
}

void MapPane::onClicked(int index) {
    // Clicks are ignored while ticking is disabled, and for indices beyond the names list.
    if (!ticksEnabled_ || index < 0 || index >= ticked_.size()) {
        return;
    }
    // As a click on the list's box: the tick changes and the entry becomes
    // the current one.
    setTicked(index, !ticked_[index]);
    setCurrent(index);
    // currentChanged is emitted before tickToggled, which carries the tick's new value.
    emit currentChanged(index);
    emit tickToggled(index, ticked_[index]);
}

void MapPane::onHovered(int index) {
    // With no set, or the pointer off every footprint, the hover line is cleared.
    if (!set_ || index < 0 || static_cast<std::size_t>(index) >= set_->photos.size()) {
        hover_->clear();
        return;
    }
    const PhotoFootprint& photo = set_->photos[static_cast<std::size_t>(index)];
    // A 6000 by 4000 photograph at 0.1 m per pixel reads as its name, "6000 × 4000 像素", "0.100
    // m/像素" and its grid.
    QString text = QString::fromStdString(photo.name) + QStringLiteral("　%1 × %2 像素　%3 m/像素　%4")
                                                            .arg(photo.width)
                                                            .arg(photo.height)
                                                            .arg(static_cast<double>(photo.groundResolution), 0, 'f', 3)
                                                            .arg(QString::fromStdString(photo.grid));
    // For a failed footprint, the tooltip from its second line onward is appended.
    if (FootprintItem* item = footprint(index); item != nullptr && item->failed()) {
        text += QStringLiteral("　") + item->toolTip().section(QLatin1Char('\n'), 1);
    }
    hover_->setText(text);
}

void MapPane::onPointer(QPointF scenePos) {
    const QPointF lonLat = map::ToLonLat(scenePos);
    QString text = Degrees(lonLat.x(), QLatin1Char('E'), QLatin1Char('W')) + QLatin1Char(' ') +
                   Degrees(lonLat.y(), QLatin1Char('N'), QLatin1Char('S'));
    // The source grid of the photograph under the pointer, else of the
    // first one placed, run backwards from that photograph's corner.
    const PhotoFootprint* reference = nullptr;
    if (set_) {
        // The footprint under the pointer is found in view coordinates, so the scene point is
        // mapped back first.
        if (FootprintItem* item = view_->footprintAt(view_->mapFromScene(scenePos))) {
            reference = &set_->photos[static_cast<std::size_t>(item->index())];
        }
        // With nothing under the pointer, the first placed photograph serves as the reference.
        for (std::size_t i = 0; reference == nullptr && i < set_->photos.size(); ++i) {
            if (set_->photos[i].placed) {
                reference = &set_->photos[i];
            }
        }
    }
    // No grid coordinates when nothing is placed, when the reference has no transform, or when the
    // inverse finds no point.
    if (reference != nullptr && reference->transform != nullptr) {
        const std::optional<GeoPoint> grid = GridFromWgs84(
            *reference->transform, {lonLat.x(), lonLat.y()}, reference->gridCorners.upperLeft);
        if (grid) {
            text += QStringLiteral("　") + QString::fromStdString(reference->grid) + QStringLiteral("：") +
                    QString::number(static_cast<double>(grid->x), 'f', 2) + QStringLiteral(", ") +
                    QString::number(static_cast<double>(grid->y), 'f', 2);
        }
    }
    pointer_->setText(text);
}

QString MapPane::hoverText() const {
    return hover_->text();
}

QString MapPane::pointerText() const {
    return pointer_->text();
}

QString MapPane::noteText() const {
    // A hidden note may still hold old text; it is reported as empty.
    return note_->isVisibleTo(this) ? note_->text() : QString();
}

}  // namespace ortholay
