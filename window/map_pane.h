// The map pane: every listed photograph drawn on its footprint's four true
// corners in WGS84 (the kml format's own corners), filled in with its
// thumbnail as the thumbnails come; ticked, unticked and failed photographs
// drawn apart; a click ticks or unticks; the current photograph follows the
// list's and the other way round; below the map, the photograph under the
// pointer and the pointer's position in degrees and in the source grid.
//
// Self-contained: the window hands it the folder, the list's ticks and the
// settings that move footprints (source grid, origin), and listens to its
// signals.
#pragma once

#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "georef/ground_quad.h"

class QFileSystemWatcher;
class QGraphicsScene;
class QLabel;
class QTimer;

namespace ortholay {

struct FootprintSet;
class FootprintItem;
class MapView;
class ThumbnailLoader;

class MapPane : public QWidget {
    Q_OBJECT

public:
    // `thumbnailFolder`: the desktop's thumbnail cache folder; by default
    // the one XDG_CACHE_HOME or HOME says.
    explicit MapPane(QWidget* parent = nullptr);
    MapPane(const QString& thumbnailFolder, QWidget* parent);
    ~MapPane() override;

    // The photographs of `folder`, world-file names in list order, with
    // their ticks. Footprints are worked out off the user-interface thread
    // and drawn at once; thumbnails follow.
    void showFolder(const QString& folder, const QStringList& names, const QList<bool>& ticked);
    // The settings that move footprints; each redraws them.
    void setSourceCrs(const QString& sourceCrs);
    void setOrigin(WorldFileOrigin origin);
    // Works the footprints out again (a world file changed).
    void refresh();

    void setTicked(int index, bool ticked);
    // The list's current entry (-1: none): drawn highlighted and brought
    // into view when it is not.
    void setCurrent(int index);
    // A photograph the run failed on.
    void setFailed(int index, const QString& why);
    // While a run goes the window takes no input: a click then ticks
    // nothing (the map still pans and zooms).
    void setTicksEnabled(bool enabled);

    MapView* view() const { return view_; }
    QGraphicsScene* scene() const { return scene_; }
    FootprintItem* footprint(int index) const;
    int footprintCount() const;
    int thumbnailCount() const { return thumbnails_; }
    ThumbnailLoader* loader() const { return loader_; }
    // The status line's texts, for the tests.
    QString hoverText() const;
    QString pointerText() const;
    QString noteText() const;

signals:
    void tickToggled(int index, bool ticked);
    void currentChanged(int index);
    // The footprints of the last showFolder() or setting are drawn: how
    // many could be placed.
    void footprintsShown(int placed);
    // Every thumbnail is in (or failed).
    void thumbnailsDone();

private:
    void recompute();
    void showFootprints();
    void onClicked(int index);
    void onHovered(int index);
    void onPointer(QPointF scenePos);
    void watchFiles();

    QString folder_;
    QStringList names_;
    QList<bool> ticked_;
    QString sourceCrs_;
    WorldFileOrigin origin_ = WorldFileOrigin::Centre;
    int current_ = -1;
    bool ticksEnabled_ = true;

    QGraphicsScene* scene_;
    MapView* view_;
    QLabel* hover_;
    QLabel* pointer_;
    QLabel* note_;
    ThumbnailLoader* loader_;
    QFileSystemWatcher* watcher_;
    QTimer* refreshTimer_;
    // Thumbnails arrive by the hundred a second: the view is repainted for
    // them at most every tenth of a second, not once each.
    QTimer* repaintTimer_;
    std::vector<FootprintItem*> items_;  // by list index; null when not placed
    std::shared_ptr<FootprintSet> set_;
    QFutureWatcher<std::shared_ptr<FootprintSet>>* computing_;
    int thumbnails_ = 0;
};

}  // namespace ortholay
