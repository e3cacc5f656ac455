#include "window/map_tabs.h"

#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>

#include "window/folder_tree_view.h"
#include "window/main_window.h"
#include "window/map_pane.h"
#include "window/map_view.h"

namespace ortholay {

MapTabs::MapTabs(MainWindow* window)
    : QObject(window), window_(window), tabs_(new QTabBar(window->documentBox)),
      pane_(new MapPane(window->documentBox)) {
    tabs_->setObjectName(QStringLiteral("documentTabs"));
    tabs_->addTab(QStringLiteral("文件"));
    tabs_->addTab(QStringLiteral("地圖"));
    tabs_->setTabToolTip(0, QStringLiteral("KML 文件 (Ctrl+M)"));
    tabs_->setTabToolTip(1, QStringLiteral("照片在地圖上的位置 (Ctrl+M)"));
    tabs_->setDrawBase(false);
    tabs_->setExpanding(false);
    tabs_->setFocusPolicy(Qt::NoFocus);
    tabs_->setUsesScrollButtons(false);
    for (QWidget* button : tabs_->findChildren<QWidget*>()) {
        button->setFocusPolicy(Qt::NoFocus);
    }
    // Two small tabs in the strip above the document, where the window has
    // 16 pixels to spare.
    tabs_->setStyleSheet(QStringLiteral(
        "QTabBar::tab { height: 15px; padding: 0px 10px; margin: 0px; font-size: 11px; }"));
    pane_->setObjectName(QStringLiteral("mapPane"));
    pane_->hide();
    // Tab reaches the map where it reaches the document, whichever is shown.
    QWidget::setTabOrder(window_->documentView, pane_->view());
    // The document's place is the window's to lay out; the map takes it
    // whenever it moves or changes size.
    window_->documentView->installEventFilter(this);
    // The list is disabled while a run goes; so are the map's ticks.
    window_->worldFileList->installEventFilter(this);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int tab) { showMap(tab == 1); });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_M), window_), &QShortcut::activated, this,
            [this] { showMap(!mapShown()); });

    // The list to the map: what is listed, ticked and current.
    QListWidget* list = window_->worldFileList;
    const auto relist = [this] {
        if (!relistPending_) {
            relistPending_ = true;
            QTimer::singleShot(0, this, &MapTabs::listChanged);
        }
    };
    connect(list->model(), &QAbstractItemModel::rowsInserted, this, relist);
    connect(list->model(), &QAbstractItemModel::rowsRemoved, this, relist);
    connect(list->model(), &QAbstractItemModel::modelReset, this, relist);
    connect(list, &QListWidget::itemChanged, this, [this, list](QListWidgetItem* item) {
        if (!syncing_ && !relistPending_) {
            pane_->setTicked(list->row(item), item->checkState() == Qt::Checked);
        }
    });
    connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (!syncing_) {
            pane_->setCurrent(row);
        }
    });
    // The map to the list: a click ticks or unticks and makes the entry
    // current, as a click on the list's box does.
    connect(pane_, &MapPane::tickToggled, this, [this, list](int index, bool ticked) {
        if (QListWidgetItem* item = list->item(index)) {
            syncing_ = true;
            item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
            syncing_ = false;
        }
    });
    connect(pane_, &MapPane::currentChanged, this, [this, list](int index) {
        syncing_ = true;
        list->setCurrentRow(index);
        if (QListWidgetItem* item = list->item(index)) {
            list->scrollToItem(item);
        }
        syncing_ = false;
    });
    // The source grid moves every footprint.
    const auto gridChanged = [this] { pane_->setSourceCrs(QString::fromStdString(window_->sourceCrsText())); };
    connect(window_->gridCombo, &QComboBox::currentIndexChanged, this, gridChanged);
    connect(window_->gridCombo, &QComboBox::editTextChanged, this, gridChanged);
    // The entry a run failed on: the window makes it the list's current one.
    connect(window_, &MainWindow::runFinished, this, [this, list] {
        if (window_->statusText() == QStringLiteral("失敗") && list->currentRow() >= 0) {
            pane_->setFailed(list->currentRow(), QStringLiteral("上次執行在此失敗"));
        }
    });
    place();
}

void MapTabs::showMap(bool map) {
    if (tabs_->currentIndex() != (map ? 1 : 0)) {
        tabs_->setCurrentIndex(map ? 1 : 0);  // comes back here
        return;
    }
    pane_->setVisible(map);
    window_->documentView->setVisible(!map);
    if (map) {
        pane_->raise();
        pane_->view()->setFocus(Qt::OtherFocusReason);
    }
}

bool MapTabs::mapShown() const {
    return tabs_->currentIndex() == 1;
}

bool MapTabs::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_->documentView && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        place();
    }
    if (watched == window_->worldFileList && event->type() == QEvent::EnabledChange) {
        pane_->setTicksEnabled(window_->worldFileList->isEnabled());
    }
    return QObject::eventFilter(watched, event);
}

// The tabs in the strip above the document, the map over the document.
void MapTabs::place() {
    const QRect document = window_->documentView->geometry();
    const int height = std::min(document.top(), tabs_->sizeHint().height());
    tabs_->setGeometry(document.left(), document.top() - height, document.width(), height);
    pane_->setGeometry(document);
}

void MapTabs::listChanged() {
    relistPending_ = false;
    QListWidget* list = window_->worldFileList;
    QStringList names;
    QList<bool> ticked;
    for (int i = 0; i < list->count(); ++i) {
        // The name as the file system gave it, as the run takes it.
        const QByteArray bytes = list->item(i)->data(MainWindow::kNameBytesRole).toByteArray();
        names << (bytes.isEmpty() ? list->item(i)->text() : QFile::decodeName(bytes));
        ticked << (list->item(i)->checkState() == Qt::Checked);
    }
    pane_->setSourceCrs(QString::fromStdString(window_->sourceCrsText()));
    pane_->showFolder(QFile::decodeName(window_->folderTree->pathBytes()), names, ticked);
    pane_->setCurrent(list->currentRow());
}

}  // namespace ortholay
