// The map beside the document in the main window: two tabs over the
// document's place, 文件 (the document) and 地圖 (the map pane), Ctrl+M to
// go from one to the other. The map follows the window's list and settings
// (the folder listed, the ticks, the current entry, the source grid, the
// entry a run failed on) and the list follows the map's clicks. Kept out of
// the window's own file: the window only makes one.
#pragma once

#include <QObject>
#include <QPointer>

class QTabBar;

namespace ortholay {

class MainWindow;
class MapPane;

class MapTabs : public QObject {
    Q_OBJECT

public:
    explicit MapTabs(MainWindow* window);

    MapPane* pane() const { return pane_; }
    QTabBar* tabs() const { return tabs_; }
    // Shows the map (true) or the document.
    void showMap(bool map);
    bool mapShown() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void listChanged();
    void place();

    MainWindow* window_;
    QTabBar* tabs_;
    MapPane* pane_;
    bool syncing_ = false;
    bool relistPending_ = false;
};

}  // namespace ortholay
