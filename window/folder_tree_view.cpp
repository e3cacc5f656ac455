/*
 * Shows a folder-only tree over a QFileSystemModel, with a FolderSortModel proxy between the model
 * and the view so that each level is ordered by its displayed names. Paths leave through
 * pathOfIndex, which maps a view index back through the proxy to the file model; indexOfPath goes
 * the other way. Right-button presses are swallowed so the selection stays put, and the
 * context-menu event opens a menu for the folder under the cursor or, from the keyboard, for the
 * current one. The destructor deletes the models before the icon provider member is destroyed.
 */
#include "window/folder_tree_view.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QUrl>

namespace ortholay {

// Not numeric: digits compare as characters, so "img10" sorts before "img2".
FolderSortModel::FolderSortModel(QObject* parent) : QSortFilterProxyModel(parent) {
    collator_.setCaseSensitivity(Qt::CaseSensitive);
    collator_.setNumericMode(false);
    setSortRole(Qt::DisplayRole);
}

bool FolderSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QString a = left.data(Qt::DisplayRole).toString();
    const QString b = right.data(Qt::DisplayRole).toString();
    const int order = collator_.compare(a, b);
    if (order != 0) {
        return order < 0;
    }
    // Names the locale ranks alike still get one fixed order.
    return a < b;
}

FolderTreeView::FolderTreeView(QWidget* parent)
    : QTreeView(parent),
      icons_(std::make_unique<QFileIconProvider>()),
      files_(new QFileSystemModel(this)),
      sorted_(new FolderSortModel(this)) {
    // The model uses the provider without owning it; icons_ outlives the model only because the
    // destructor deletes the model first.
    files_->setIconProvider(icons_.get());
    // Folders only, without "." and "..", and no hidden ones.
    files_->setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    files_->setReadOnly(true);
    // The model begins at the root; deeper folders get nodes when they are opened or asked for by
    // index(path).
    files_->setRootPath(QDir::rootPath());
    sorted_->setSourceModel(files_);
    setModel(sorted_);

    setHeaderHidden(true);
    // Only column 0, the name, stays visible.
    for (int column = 1; column < files_->columnCount(); ++column) {
        setColumnHidden(column, true);
    }
    header()->setStretchLastSection(false);
    // With stretching off, column 0 takes the width of its contents.
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    setRootIsDecorated(false);  // the root level has no expand buttons or lines
    setIndentation(19);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
}

FolderTreeView::~FolderTreeView() {
    // The model (and the thread that reads folders for it) goes before the
    // icon provider it uses.
    setModel(nullptr);
    // Deleted here, not left to QObject's parent clean-up, because that runs in the base
    // destructor, after icons_ has already been destroyed.
    delete sorted_;
    delete files_;
}

QString FolderTreeView::pathOfIndex(const QModelIndex& index) const {
    if (!index.isValid()) {
        return QString();
    }
    // The view's index belongs to the proxy, so it is mapped to the file model before its path is
    // asked for.
    return files_->filePath(sorted_->mapToSource(index));
}

QString FolderTreeView::path() const {
    // SingleSelection allows at most one selected row.
    const QModelIndexList selected = selectionModel()->selectedRows();
    return selected.isEmpty() ? QString() : pathOfIndex(selected.first());
}

QByteArray FolderTreeView::pathBytes() const {
    // value(0) gives an invalid index when nothing is selected, which leads to empty bytes.
    return pathBytesOfIndex(selectionModel()->selectedRows().value(0));
}

QByteArray FolderTreeView::pathBytesOfIndex(const QModelIndex& index) const {
    // Qt writes "/" on every platform; the core and the documents take the
    // platform's own separators (Windows: "C:\photos", as its users type
    // them and as the classic document's hrefs show them).
    return QFile::encodeName(QDir::toNativeSeparators(pathOfIndex(index)));
}

QModelIndex FolderTreeView::indexOfPath(const QString& path) const {
    const QModelIndex source = files_->index(path);
    if (!source.isValid()) {
        return QModelIndex();
    }
    // An index from the file model is mapped into the proxy's order before the view can use it.
    return sorted_->mapFromSource(source);
}

bool FolderTreeView::selectPath(const QString& path) {
    const QModelIndex index = indexOfPath(path);
    if (!index.isValid()) {
        return false;
    }
    // Every ancestor is opened so that the node is visible before scrollTo.
    for (QModelIndex above = index.parent(); above.isValid(); above = above.parent()) {
        expand(above);
    }
    setCurrentIndex(index);
    scrollTo(index);
    return true;
}

void FolderTreeView::sortTree() {
    // Sorting the proxy on column 0 orders every level at once.
    sorted_->sort(0, Qt::AscendingOrder);
}

QMenu* FolderTreeView::createFolderMenu(const QString& path, QWidget* parent) const {
    auto* menu = new QMenu(parent);
    QAction* open = menu->addAction(QStringLiteral("在檔案管理員中開啟"));
    // The path is captured by value because the menu outlives this call; tying the connection to
    // the menu ends it when the menu is deleted.
    connect(open, &QAction::triggered, menu,
            [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
    QAction* copy = menu->addAction(QStringLiteral("複製路徑"));
    connect(copy, &QAction::triggered, menu,
            [path] { QGuiApplication::clipboard()->setText(path); });
    return menu;
}

void FolderTreeView::mousePressEvent(QMouseEvent* event) {
    // Accepted and not passed on, so the tree moves neither its current index nor its selection;
    // the context-menu event still arrives on its own.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

void FolderTreeView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

void FolderTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void FolderTreeView::contextMenuEvent(QContextMenuEvent* event) {
    // From the mouse, the folder under the cursor; from the keyboard, the current one. A click on
    // empty space opens no menu.
    const QModelIndex index =
        event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid()) {
        return;
    }
    QPoint where = event->globalPos();
    if (event->reason() != QContextMenuEvent::Mouse) {
        where = viewport()->mapToGlobal(visualRect(index).center());
    }
    QMenu* menu = createFolderMenu(pathOfIndex(index), this);
    // popup does not block, so the menu deletes itself once it is closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(where);
}

}  // namespace ortholay
