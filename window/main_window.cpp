#include "window/main_window.h"
#include "window/map_tabs.h"

#include <QAction>
#include <QApplication>
#include <QFileSystemWatcher>
#include <QLocale>
#include <QTextDocument>
#include <QTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QDir>
#include <QUrl>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QListWidget>
#include <QScrollBar>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "window/desktop_open.h"
#include "window/document_save.h"
#include "common/error.h"
#include "common/file_io.h"
#include "georef/crs.h"
#include "output/kmz_writer.h"
#include "window/error_display.h"
#include "run/folder_listing.h"
#include "run/run_outputs.h"
#include "window/fonts.h"
#include "window/kml_file_name.h"
#include "window/labeled_line_edit.h"
#include "window/document_view.h"
#include "window/document_text.h"
#include "window/resources.h"
#include "window/save_dialog.h"
#include "window/translations.h"
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/warnings_dialog.h"


namespace {

// The window's caption; the title of message boxes is the application's.
const char* const kCaption = "Ortholay — KML 航照疊圖發布　　Ortholay 開發團隊 製作";

constexpr int kCheckListItemHeight = 13;
// The source grid's first choice: a NAME.prj beside each photograph, else
// the default grid.
const char* const kAutomaticGrid = "自動（.prj 或 twd97-121）";
// Where a list item keeps the world-file name as the file system gave it:
// the run gets those very bytes, whatever their display form.
constexpr int kNameBytesRole = ortholay::MainWindow::kNameBytesRole;

// worldFileList's items are 13 pixels high.
class CheckListItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(kCheckListItemHeight);
        return size;
    }
};

// The progress bar, with a status text over it during and after a run. The
// text is shown as it is: a photograph's name may hold "%", which a
// QProgressBar format would read as a placeholder.
class StatusProgressBar : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    void setStatus(const QString& status) {
        status_ = status;
        setTextVisible(!status.isEmpty());
        update();
    }
    QString text() const override { return status_; }

private:
    QString status_;
};

bool IsSilentAbort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ortholay::SilentAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The check list. A click on an item's box ticks or unticks it and also
// makes the item current (the list's own handling of the box stops before
// that), so that Space then toggles the item just clicked.
class CheckListWidget : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            if (QListWidgetItem* item = itemAt(event->position().toPoint())) {
                setCurrentItem(item);
            }
        }
        QListWidget::mousePressEvent(event);
    }
};

// The path line: Esc puts it away rather than cancelling a run (the
// window's Esc), and it goes away when the focus leaves it.
class PathLineEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
        return QLineEdit::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            hide();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        if (event->reason() != Qt::PopupFocusReason) {
            hide();
        }
    }
};

// The local folder or file a drag carries, if any: its first URL.
QString DroppedPath(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) {
        return QString();
    }
    const QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

QPixmap Pictures(const char* name) {
    return QPixmap(QStringLiteral(":/ortholay/%1.xpm").arg(QLatin1String(name)));
}

// One of the pill buttons, of its designed size, with its object name for
// tests and probes.
ortholay::PillButton* MakePillButton(QWidget* parent, const char* name, QSize size,
                             const QString& caption, const char* pictures) {
    auto* button = new ortholay::PillButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    // Wider where the caption needs it (a fallback font, a larger one).
    button->setFixedSize(size.expandedTo(button->sizeHint()));
    button->setPictures(Pictures(pictures));
    return button;
}

QString FromSystemText(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToSystemText(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// A folder as Qt's classes name it ("/" separators on every platform), from
// the bytes the core takes (the platform's separators).
QString QtPathOf(const QByteArray& folder) {
    return QDir::fromNativeSeparators(QFile::decodeName(folder));
}

}  // namespace

namespace ortholay {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
    ortholay::InitResources();
    createControls();

    connect(tickAllButton, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { tickAll(); }); });
    connect(untickAllButton, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { untickAll(); }); });
    connect(runButton, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { runConversion(); }); });
    connect(saveButton, &QAbstractButton::clicked, this, [this] { RunHandler([this] { save(); }); });
    connect(folderTree, &QTreeView::expanded, this,
            [this] { RunHandler([this] { onFolderExpanded(); }); });
    connect(cancelButton, &QAbstractButton::clicked, this, &MainWindow::requestCancel);
    connect(pathLine, &QLineEdit::returnPressed, this, &MainWindow::onPathLineEntered);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this), &QShortcut::activated, this,
            &MainWindow::showPathLine);
    // xdg-open "succeeds" once it has started, whether or not a program
    // takes the file: the desktop's own choice for its type is asked first.
    openUrl = [](const QUrl& url) {
        return DesktopHasProgramFor(url.toLocalFile()) && QDesktopServices::openUrl(url);
    };
    connect(openButton, &QAbstractButton::clicked, this, [this] {
        if (!openUrl(QUrl::fromLocalFile(currentFile_))) {
            ShowMessage(QStringLiteral("沒有可以開啟 %1 的程式。\n請安裝可以開啟 KML 或 KMZ 檔的程式"
                                       "（例如 Google Earth），或用檔案管理員選擇開啟的程式。")
                            .arg(currentFile_));
        }
    });
    // Shortcuts press the buttons, so a disabled button ignores its keys.
    const auto addShortcut = [this](const QKeySequence& keys, PillButton* button) {
        connect(new QShortcut(keys, this), &QShortcut::activated, button, &QAbstractButton::click);
    };
    addShortcut(QKeySequence(Qt::Key_F5), runButton);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), saveButton);
    // Save As, under the same conditions as the save button.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this), &QShortcut::activated,
            this, [this] {
                if (saveButton->isEnabled()) {
                    RunHandler([this] { saveAs(); });
                }
            });
    // Refresh: F5, the desktop's usual key for it, runs the conversion here,
    // so the folder is listed again with Ctrl+R alone.
    auto* refreshAction = new QAction(QStringLiteral("重新整理資料夾(&R)"), this);
    refreshAction->setObjectName(QStringLiteral("refreshAction"));
    refreshAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    refreshAction->setShortcutContext(Qt::WindowShortcut);
    connect(refreshAction, &QAction::triggered, this, [this] { RunHandler([this] { refreshFolder(); }); });
    addAction(refreshAction);
    worldFileList->addAction(refreshAction);
    worldFileList->setContextMenuPolicy(Qt::ActionsContextMenu);
    folderWatcher_ = new QFileSystemWatcher(this);
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    refreshTimer_->setInterval(300);
    connect(folderWatcher_, &QFileSystemWatcher::directoryChanged, this, &MainWindow::scheduleRefresh);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { RunHandler([this] { refreshFolder(); }); });
    // A click on the folder already listed lists it again: the press is
    // seen before the tree handles it, while the selection is still the
    // folder listed.
    folderTree->viewport()->installEventFilter(this);
    // The title's mark follows the document's unsaved edits.
    connect(documentView->document(), &QTextDocument::modificationChanged, this,
            [this](bool modified) {
                updateTitle();
                setWindowModified(hasDocument() && modified);
            });
    // An empty text area has nothing to save; text in it has, wherever it
    // came from.
    connect(documentView, &QPlainTextEdit::textChanged, this, [this] {
        updateTitle();
        updateSaveControls();
        setWindowModified(hasDocument() && documentView->document()->isModified());
    });
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), tickAllButton);
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), untickAllButton);
    tickAllButton->setToolTip(QStringLiteral("Ctrl+Shift+A"));
    untickAllButton->setToolTip(QStringLiteral("Ctrl+Shift+N"));
    runButton->setToolTip(QStringLiteral("F5"));
    saveButton->setToolTip(QStringLiteral("Ctrl+S（另存新檔：Ctrl+Shift+S）"));
    cancelButton->setToolTip(QStringLiteral("Esc"));
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &MainWindow::requestCancel);
    connect(&runWatcher_, &QFutureWatcher<RunOutcome>::finished, this, &MainWindow::onRunFinished);
    connect(formatCombo, &QComboBox::currentIndexChanged, this, &MainWindow::updateOptionControls);
    connect(pyramidCheck, &QCheckBox::toggled, this, &MainWindow::updateOptionControls);
    connect(cutCheck, &QCheckBox::toggled, this, &MainWindow::updateOptionControls);
    updateOptionControls();
    updateSaveControls();

    // The tree opens on its root, "/" (on Windows the system drive's root,
    // C:\), expanded and selected, and the root's folder listing runs once.
    // That listing is part of creating the window: an error in it ends the
    // start-up, so it is called here directly rather than through the
    // selection signal.
    const QModelIndex root = folderTree->indexOfPath(QDir::rootPath());
    folderTree->expand(root);
    folderTree->setCurrentIndex(root);
    connect(folderTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] {
                // The tree also reports a selection change when it re-sorts
                // or re-reads a level; only another folder is a change.
                if (folderTree->pathBytes() == listedFolder_) {
                    return;
                }
                // Unsaved edits of the document are asked about first; the
                // tree goes back to the folder listed when the user cancels.
                if (!running_ && hasDocument() && documentView->document()->isModified()) {
                    const SaveChoice choice = AskSaveChanges(
                        QStringLiteral("文件已修改，尚未存檔。\n要先儲存變更，再換到另一個資料夾嗎？"));
                    bool keep = choice == SaveChoice::Cancel;
                    if (choice == SaveChoice::Save) {
                        bool saved = false;
                        RunHandler([&] { saved = save(); });
                        keep = !saved;
                    } else if (choice == SaveChoice::Discard) {
                        discardDocument();
                    }
                    if (keep) {
                        folderTree->selectPath(QtPathOf(listedFolder_));
                        return;
                    }
                }
                RunHandler([this] { onFolderChanged(); });
            });
    onFolderChanged();
    placeOnScreen();
}

MainWindow::~MainWindow() {
    runWatcher_.disconnect(this);
    cancelRun();
}

void MainWindow::createControls() {
    setWindowTitle(QString::fromUtf8(kCaption));
    setFont(ortholay::SansSerifFont(11));

    progressBar = new StatusProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);

    folderBox = new QGroupBox(this);
    folderBox->setObjectName(QStringLiteral("folderBox"));

    settingsBox = new QGroupBox(folderBox);
    settingsBox->setObjectName(QStringLiteral("settingsBox"));

    titleEdit = new LabeledLineEdit(settingsBox, QStringLiteral("標題(&T)"), LabeledLineEdit::LabelPosition::Above);
    titleEdit->setObjectName(QStringLiteral("titleEdit"));
    titleEdit->setText(QStringLiteral("92年台北東區航照"));
    titleEdit->setLabelFont(ortholay::MingFont(13));

    hrefPrefixEdit = new LabeledLineEdit(settingsBox, QStringLiteral("路徑(可自行修改成URL)(&P)"),
                                   LabeledLineEdit::LabelPosition::Above);
    hrefPrefixEdit->setObjectName(QStringLiteral("hrefPrefixEdit"));
    hrefPrefixEdit->setLabelFont(ortholay::MingFont(13));

    convertCheck = new QCheckBox(QStringLiteral("是否將TWD97之TM2轉成WGS84經緯度(&W)"), settingsBox);
    convertCheck->setObjectName(QStringLiteral("convertCheck"));
    convertCheck->setFont(ortholay::PMingFont(13));

    cutCheck = new QCheckBox(QStringLiteral("是否將影像進行多張裁切,以利最佳效果(&C)"), settingsBox);
    cutCheck->setObjectName(QStringLiteral("cutCheck"));
    cutCheck->setFont(ortholay::PMingFont(13));

    cutWidthEdit = new LabeledLineEdit(settingsBox, QStringLiteral("裁切寬度(&X)"), LabeledLineEdit::LabelPosition::Below);
    cutWidthEdit->setObjectName(QStringLiteral("cutWidthEdit"));
    cutWidthEdit->setText(QStringLiteral("800"));
    cutWidthEdit->setLabelFont(ortholay::PMingFont(13));

    cutHeightEdit = new LabeledLineEdit(settingsBox, QStringLiteral("裁切高度(&Y)"), LabeledLineEdit::LabelPosition::Below);
    cutHeightEdit->setObjectName(QStringLiteral("cutHeightEdit"));
    cutHeightEdit->setText(QStringLiteral("800"));
    cutHeightEdit->setLabelFont(ortholay::PMingFont(13));

    tickAllButton = MakePillButton(settingsBox, "tickAllButton", QSize(81, 33),
                                      QStringLiteral("全選(&A)"), "tick");

    untickAllButton = MakePillButton(settingsBox, "untickAllButton", QSize(81, 33),
                                      QStringLiteral("全不選(&N)"), "cross");

    // The output options stand in the settings' free right-hand corner,
    // between the href prefix above and the tick buttons below, right of
    // the two long check boxes.
    outputBox = new QGroupBox(QStringLiteral("輸出"), settingsBox);
    outputBox->setObjectName(QStringLiteral("outputBox"));
    outputBox->setFont(ortholay::PMingFont(13));
    const auto addOptionLabel = [this](const QString& text, int row, QWidget* buddy) {
        auto* label = new QLabel(text, outputBox);
        label->setObjectName(buddy->objectName() + QStringLiteral("Label"));
        label->setBuddy(buddy);
        optionLabels_[row] = label;
    };
    formatCombo = new QComboBox(outputBox);
    formatCombo->setObjectName(QStringLiteral("formatCombo"));
    formatCombo->addItem(QStringLiteral("傳統 KML（預設）"), static_cast<int>(ortholay::DocumentFormat::Classic));
    formatCombo->addItem(QStringLiteral("KML 2.2（四角定位）"), static_cast<int>(ortholay::DocumentFormat::Kml));
    formatCombo->addItem(QStringLiteral("KMZ（文件與影像一檔）"), static_cast<int>(ortholay::DocumentFormat::Kmz));
    formatCombo->setToolTip(QStringLiteral("文件格式：傳統 KML 2.0（兩角定位）、KML 2.2（四角定位）或 KMZ 壓縮檔"));
    addOptionLabel(QStringLiteral("格式(&F)"), 0, formatCombo);

    gridCombo = new QComboBox(outputBox);
    gridCombo->setObjectName(QStringLiteral("gridCombo"));
    gridCombo->setEditable(true);
    // A code typed in is read as typed; it never becomes an item.
    gridCombo->setInsertPolicy(QComboBox::NoInsert);
    gridCombo->addItem(QString::fromUtf8(kAutomaticGrid), QString());
    gridCombo->setItemData(0, QStringLiteral("NAME.prj 或 twd97-121"), Qt::ToolTipRole);
    for (const ortholay::CrsPreset& preset : ortholay::CrsPresets()) {
        gridCombo->addItem(QString::fromUtf8(preset.name), QString::fromUtf8(preset.name));
        gridCombo->setItemData(gridCombo->count() - 1,
                               QStringLiteral("%1 — %2").arg(QString::fromUtf8(preset.definition),
                                                              ortholay::GridPresetDescription(QString::fromUtf8(preset.name))),
                               Qt::ToolTipRole);
    }
    gridCombo->lineEdit()->setPlaceholderText(QStringLiteral("EPSG:3826"));
    gridCombo->lineEdit()->setAccessibleName(QStringLiteral("座標"));
    gridCombo->setToolTip(QStringLiteral("來源座標系統：自動、預設組或 EPSG 代碼"));
    addOptionLabel(QStringLiteral("座標(&G)"), 1, gridCombo);

    pyramidCheck = new QCheckBox(QStringLiteral("金字塔分層（超級疊圖）(&L)"), outputBox);
    pyramidCheck->setObjectName(QStringLiteral("pyramidCheck"));
    pyramidCheck->setToolTip(QStringLiteral("金字塔：分層文件與圖塊寫在輸出檔旁，檢視時只載入看得到的部分"));
    northUpCheck = new QCheckBox(QStringLiteral("正北向上(&U)"), outputBox);
    northUpCheck->setObjectName(QStringLiteral("northUpCheck"));
    northUpCheck->setToolTip(QStringLiteral("正北向上：影像重採樣為 WGS84 經緯度格網，以 LatLonBox 定位"));

    folderTree = new ortholay::FolderTreeView(folderBox);
    folderTree->setObjectName(QStringLiteral("folderTree"));
    QFont treeFont = ortholay::PMingFont(12);
    folderTree->setFont(treeFont);
    QPalette treeColours = folderTree->palette();
    treeColours.setColor(QPalette::Text, Qt::black);
    folderTree->setPalette(treeColours);

    worldFileList = new CheckListWidget(folderBox);
    worldFileList->setObjectName(QStringLiteral("worldFileList"));
    worldFileList->setSortingEnabled(false);
    worldFileList->setUniformItemSizes(true);
    worldFileList->setItemDelegate(new CheckListItemDelegate(worldFileList));
    worldFileList->setSelectionMode(QAbstractItemView::SingleSelection);

    documentBox = new QGroupBox(this);
    documentBox->setObjectName(QStringLiteral("documentBox"));

    documentView = new ortholay::DocumentView(documentBox);
    documentView->setObjectName(QStringLiteral("documentView"));
    documentView->setLineWrapMode(QPlainTextEdit::NoWrap);
    documentView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    documentView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    runButton = MakePillButton(documentBox, "runButton", QSize(153, 33),
                                      QStringLiteral("執行 按我就對了(&R)"), "run");

    saveButton = MakePillButton(documentBox, "saveButton", QSize(153, 33),
                                      QStringLiteral("按我將結果存檔(&S)"), "run");

    cancelButton = MakePillButton(documentBox, "cancelButton", QSize(76, 33),
                                   QStringLiteral("取消(&Q)"), "cross");
    cancelButton->hide();

    openButton = MakePillButton(documentBox, "openButton", QSize(76, 33),
                                 QStringLiteral("開啟(&O)"), "run");
    openButton->hide();

    saveDialog = std::make_unique<ortholay::SaveDialog>(this);

    pathLine = new PathLineEdit(folderBox);
    pathLine->setObjectName(QStringLiteral("pathLine"));
    pathLine->setPlaceholderText(QStringLiteral("輸入或貼上資料夾路徑，按 Enter 前往"));
    pathLine->setFocusPolicy(Qt::ClickFocus);  // shown by Ctrl+L, never reached by Tab
    pathLine->hide();
    setAcceptDrops(true);

    // Tab leaves the document rather than typing a tab into it, so that the
    // buttons below it are reached from the keyboard.
    documentView->setTabChangesFocus(true);

    arrangeControls();
    mapTabs = new MapTabs(this);
    setUpAccessibility();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePathLine();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing ends the program. A run in progress is only given up when the
    // user says so: it may have run for a long while.
    if (running_ && !ortholay::AskQuestion(QStringLiteral("轉換正在執行中。\n要停止轉換並關閉視窗嗎？"))) {
        event->ignore();
        return;
    }
    cancelRun();
    // Then the document's unsaved edits.
    if (!maybeSave()) {
        event->ignore();
        return;
    }
    writeSettings();
    event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == folderTree->viewport() && event->type() == QEvent::MouseButtonPress &&
        !running_) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const QModelIndex index = folderTree->indexAt(press->position().toPoint());
        if (press->button() == Qt::LeftButton && index.isValid() &&
            folderTree->pathBytesOfIndex(index) == listedFolder_ &&
            folderTree->visualRect(index).contains(press->position().toPoint())) {
            scheduleRefresh();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The folder tree

void MainWindow::onFolderChanged() {
    listedFolder_ = folderTree->pathBytes();
    refreshAfterRun_ = false;
    refreshTimer_->stop();
    markDocumentFolder();
    const std::string folder = listedFolder_.toStdString();
    hrefPrefixEdit->setText(FromSystemText(ortholay::HrefPrefixForFolder(folder)));
    // The folder listed is watched, so that world files added or removed
    // by other programs show without a refresh.
    if (!folderWatcher_->directories().isEmpty()) {
        folderWatcher_->removePaths(folderWatcher_->directories());
    }
    if (!folder.empty()) {
        folderWatcher_->addPath(QtPathOf(listedFolder_));
    }
    listFolder({});
}

// Lists the world files of the folder listed; a name in `ticks` keeps its
// tick, any other is ticked. The current entry stays current.
void MainWindow::listFolder(const QHash<QByteArray, bool>& ticks) {
    QByteArray current;
    if (const QListWidgetItem* item = worldFileList->currentItem()) {
        current = item->data(kNameBytesRole).toByteArray();
    }
    const int scroll = worldFileList->verticalScrollBar() != nullptr
                           ? worldFileList->verticalScrollBar()->value()
                           : 0;
    worldFileList->clear();
    const std::string folder = listedFolder_.toStdString();
    if (folder.empty()) {
        return;
    }
    std::vector<std::string> names;
    try {
        names = ortholay::ListWorldFiles(folder);
    } catch (const ortholay::Error&) {
        // Listed as empty; a run on it reports why.
    }
    for (const std::string& name : names) {
        const QByteArray bytes = QByteArray::fromStdString(name);
        auto* item = new QListWidgetItem(QFile::decodeName(bytes), worldFileList);
        item->setData(kNameBytesRole, bytes);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(ticks.value(bytes, true) ? Qt::Checked : Qt::Unchecked);
        if (!current.isEmpty() && bytes == current) {
            worldFileList->setCurrentItem(item);
        }
    }
    if (!ticks.isEmpty() && worldFileList->verticalScrollBar() != nullptr) {
        worldFileList->verticalScrollBar()->setValue(scroll);
    }
}

void MainWindow::refreshFolder() {
    if (running_) {
        // The run's entries are the list's rows: it is listed again once
        // the run has ended.
        refreshAfterRun_ = true;
        return;
    }
    refreshTimer_->stop();
    QHash<QByteArray, bool> ticks;
    for (int i = 0; i < worldFileList->count(); ++i) {
        const QListWidgetItem* item = worldFileList->item(i);
        ticks.insert(item->data(kNameBytesRole).toByteArray(), item->checkState() == Qt::Checked);
    }
    // The folder may have been removed (the watcher stops then): it is
    // watched again when it is back.
    const QString folder = QtPathOf(listedFolder_);
    if (!folder.isEmpty() && !folderWatcher_->directories().contains(folder) &&
        QFileInfo(folder).isDir()) {
        folderWatcher_->addPath(folder);
    }
    listFolder(ticks);
}

void MainWindow::scheduleRefresh() {
    refreshTimer_->start();
}

bool MainWindow::goToFolder(const QString& path) {
    if (running_ || path.isEmpty()) {
        return false;
    }
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (!info.exists() || !QFileInfo(folder).isDir()) {
        return false;
    }
    return folderTree->selectPath(QDir::cleanPath(folder));
}

void MainWindow::showPathLine() {
    if (running_) {
        return;
    }
    pathLine->setText(folderTree->path());
    placePathLine();
    pathLine->show();
    pathLine->raise();
    pathLine->setFocus(Qt::ShortcutFocusReason);
    pathLine->selectAll();
}

void MainWindow::onPathLineEntered() {
    QString path = pathLine->text().trimmed();
    if (path.startsWith(QLatin1String("file://"))) {
        path = QUrl(path).toLocalFile();
    } else if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
        path.replace(0, 1, QDir::homePath());
    }
    if (!goToFolder(path)) {
        ortholay::ShowMessage(QStringLiteral("找不到資料夾 %1").arg(path));
        return;
    }
    pathLine->hide();
    folderTree->setFocus();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && !DroppedPath(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!running_ && !DroppedPath(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    if (goToFolder(DroppedPath(event->mimeData()))) {
        event->acceptProposedAction();
        activateWindow();
    }
}

// The document in the text area belongs to the folder of its run. Once
// another folder is chosen, the text over the progress bar says so, and the
// save dialog keeps opening in the document's folder: nothing is saved as
// if the document were the new folder's.
void MainWindow::markDocumentFolder() {
    if (running_ || documentFolder_.isEmpty()) {
        return;
    }
    if (QtPathOf(listedFolder_) != documentFolder_) {
        setStatus(QStringLiteral("文件屬於資料夾 %1").arg(documentFolder_));
    } else if (statusText().startsWith(QStringLiteral("文件屬於"))) {
        setStatus(QString());
    }
}

void MainWindow::onFolderExpanded() {
    folderTree->sortTree();
}

// ---------------------------------------------------------------------------
// Tick all, untick all

void MainWindow::tickAll() {
    for (int i = 0; i < worldFileList->count(); ++i) {
        worldFileList->item(i)->setCheckState(Qt::Checked);
    }
}

void MainWindow::untickAll() {
    for (int i = 0; i < worldFileList->count(); ++i) {
        worldFileList->item(i)->setCheckState(Qt::Unchecked);
    }
}

// ---------------------------------------------------------------------------
// The conversion run

ortholay::RunSettings MainWindow::readRunSettings() const {
    ortholay::RunSettings settings;
    settings.title = ToSystemText(titleEdit->text());
    settings.entries.reserve(static_cast<std::size_t>(worldFileList->count()));
    for (int i = 0; i < worldFileList->count(); ++i) {
        const QListWidgetItem* item = worldFileList->item(i);
        settings.entries.push_back(
            {item->data(kNameBytesRole).toByteArray().toStdString(),
             item->checkState() == Qt::Checked});
    }
    settings.folder = folderTree->pathBytes().toStdString();
    settings.hrefPrefix = ToSystemText(hrefPrefixEdit->text());
    settings.cutWidthText = ToSystemText(cutWidthEdit->text());
    settings.cutHeightText = ToSystemText(cutHeightEdit->text());
    settings.convertOption = convertCheck->isChecked();
    settings.format = static_cast<ortholay::DocumentFormat>(formatCombo->currentData().toInt());
    settings.sourceCrs = sourceCrsText();
    // The options that exclude each other are greyed out, and a greyed box
    // counts as off whatever its tick: the pyramid belongs to the kml
    // family, and the cut gives way to the pyramid, whose leaves are tiles.
    settings.pyramid = pyramidCheck->isChecked() && settings.format != ortholay::DocumentFormat::Classic;
    settings.cutOption = cutCheck->isChecked() && !settings.pyramid;
    settings.northUp = northUpCheck->isChecked() && settings.format != ortholay::DocumentFormat::Classic;
    settings.jobs = 0;
    return settings;
}

std::string MainWindow::sourceCrsText() const {
    const QString text = gridCombo->currentText().trimmed();
    const int item = gridCombo->findText(text, Qt::MatchExactly);
    if (item >= 0) {
        return ToSystemText(gridCombo->itemData(item).toString());
    }
    bool number = false;
    (void)text.toUInt(&number);
    if (number) {
        return "EPSG:" + text.toStdString();
    }
    return ToSystemText(text);
}

QString MainWindow::filterFor(ortholay::DocumentFormat format) {
    return QString::fromLatin1(format == ortholay::DocumentFormat::Kmz
                                   ? ortholay::SaveDialog::kKmzFilter
                                   : ortholay::SaveDialog::kFilter);
}

// Options that cannot go together are never offered together. The convert
// option belongs to the classic format (the kml family is always in
// degrees); the pyramid to the kml family; the cut gives way to the pyramid;
// the cut sizes matter only with the cut; a kmz archive holds its images,
// so no href prefix is written; north-up images are the kml family's.
void MainWindow::updateOptionControls() {
    const auto format = static_cast<ortholay::DocumentFormat>(formatCombo->currentData().toInt());
    const bool classic = format == ortholay::DocumentFormat::Classic;
    const bool pyramid = !classic && pyramidCheck->isChecked();
    const bool cut = cutCheck->isChecked() && !pyramid;
    convertCheck->setEnabled(!running_ && classic);
    pyramidCheck->setEnabled(!running_ && !classic);
    cutCheck->setEnabled(!running_ && !pyramid);
    cutWidthEdit->setEnabled(!running_ && cut);
    cutHeightEdit->setEnabled(!running_ && cut);
    hrefPrefixEdit->setEnabled(!running_ && format != ortholay::DocumentFormat::Kmz);
    northUpCheck->setEnabled(!running_ && !classic);
}

// A kmz archive, and a pyramid's node documents and tiles beside its root
// document, are written by the run itself, so where they go is asked before
// it starts: the save dialog with the format's filter, opening in the
// tree's folder on the title. Empty when the user cancels.
QString MainWindow::askOutputPath(ortholay::DocumentFormat format) {
    const bool kmz = format == ortholay::DocumentFormat::Kmz;
    const QString extension = kmz ? QStringLiteral(".kmz") : QStringLiteral(".kml");
    saveDialog->setFilter(filterFor(format));
    saveDialog->setFileName(suggestedFileName(folderTree->path(), extension));
    if (!saveDialog->exec()) {
        return QString();
    }
    const std::string chosen = QFile::encodeName(saveDialog->fileName()).toStdString();
    const std::string fileName = ortholay::FileNameWithExtension(chosen, extension.toStdString());
    const QString path = QFile::decodeName(QByteArray::fromStdString(fileName));
    saveDialog->setFileName(path);
    if (QFileInfo::exists(path) && !saveDialog->confirmReplace(path)) {
        return QString();
    }
    return path;
}

// Where a failing entry's question waits for the user's answer. The worker
// waits on it; the window answers. A cancel ends the wait with "stop", so
// that a window closing while the question stands never waits for itself.
struct MainWindow::PendingChoice {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> skip;

    void answer(bool value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            skip = value;
        }
        answered.notify_all();
    }
    // This is called from the worker thread, not the window's.
    bool wait(const std::atomic<bool>& cancel) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!skip) {
            if (cancel.load()) {
                return false;
            }
            answered.wait_for(lock, std::chrono::milliseconds(50));
        }
        return *skip;
    }
};

// The run works on a worker thread while the window goes on painting with
// every input disabled, so no setting can change and no second run start.
// The text area keeps the document it holds until the run has made a new
// one: a run that fails or is cancelled leaves it as it was. The progress
// bar follows the run as it goes.
void MainWindow::runConversion() {
    if (running_) {
        return;
    }
    ortholay::RunSettings settings = readRunSettings();
    // Nothing to publish is said, rather than made into an empty document.
    if (std::none_of(settings.entries.begin(), settings.entries.end(),
                     [](const ortholay::RunEntry& entry) { return entry.ticked; })) {
        ShowMessage(settings.entries.empty()
                        ? QStringLiteral("資料夾 %1 中沒有世界檔（.jgw），沒有可以發布的照片。")
                              .arg(folderTree->path())
                        : QStringLiteral("沒有勾選任何世界檔。\n請在清單中勾選要發布的照片，再按執行。"));
        return;
    }
    if (!maybeSave()) {
        return;
    }
    QString output;
    if (settings.format == ortholay::DocumentFormat::Kmz || settings.pyramid) {
        output = askOutputPath(settings.format);
        if (output.isEmpty()) {
            return;
        }
        ortholay::PlacePyramidTrees(settings, QFile::encodeName(output).toStdString());
    }
    runOutput_ = output;
    runFormat_ = settings.format;
    runFolder_ = folderTree->path();
    // Tiles written beside the photographs (or a kml pyramid's trees beside
    // the document) stay on disk photograph by photograph: a cancelled run
    // says whose are finished.
    runCuts_ = (settings.cutOption && settings.format != ortholay::DocumentFormat::Kmz) ||
               (settings.pyramid && settings.format == ortholay::DocumentFormat::Kml);
    runStartedPhotos_.clear();
    runTiles_.clear();
    runSkipped_.clear();
    skipAllFailures_ = false;
    failureShown_ = false;
    runTicked_ = static_cast<std::size_t>(
        std::count_if(settings.entries.begin(), settings.entries.end(),
                      [](const ortholay::RunEntry& entry) { return entry.ticked; }));
    runClock_.start();
    cancelRun_.store(false);
    running_ = true;
    setInputsEnabled(false);
    setStatus(QString());
    cancelButton->setEnabled(true);
    cancelButton->show();
    const std::string outputPath = QFile::encodeName(output).toStdString();
    runWatcher_.setFuture(QtConcurrent::run([this, settings, outputPath]() -> RunOutcome {
        // This runs on a worker thread, not the window's. What it tells the
        // window is handed to the window's thread, in order, ahead of the
        // end of the run.
        ortholay::RunObserver observer;
        observer.cancel = &cancelRun_;
        observer.progress = [this](int position) {
            QMetaObject::invokeMethod(
                this, [this, position] { progressBar->setValue(position); },
                Qt::QueuedConnection);
        };
        const std::size_t entries = settings.entries.size();
        observer.photoProgress = [this, entries](const ortholay::PhotoProgress& progress) {
            QMetaObject::invokeMethod(
                this, [this, progress, entries] { showPhotoProgress(progress, entries); },
                Qt::QueuedConnection);
        };
        observer.entryStarted = [this](std::size_t, const std::string& name) {
            QMetaObject::invokeMethod(
                this,
                [this, name] {
                    // The photograph is the world file's name with .jpg.
                    const std::size_t dot = name.find_last_of('.');
                    runStartedPhotos_.push_back(
                        (dot == std::string::npos ? name : name.substr(0, dot)) + ".jpg");
                },
                Qt::QueuedConnection);
        };
        // A failing entry is asked about in the window: stop, or leave it
        // out and go on.
        observer.entryFailed = [this](const std::exception_ptr& failure) {
            auto choice = std::make_shared<PendingChoice>();
            QMetaObject::invokeMethod(
                this, [this, failure, choice] { choice->answer(askEntryFailure(failure)); },
                Qt::QueuedConnection);
            return choice->wait(cancelRun_);
        };
        RunOutcome outcome;
        try {
            // Checked and locked before anything is written; held to the end.
            ortholay::RunOutputs outputs(settings, outputPath);
            if (settings.format == ortholay::DocumentFormat::Kmz) {
                ortholay::KmzWriter archive(outputPath);
                outcome.warnings = ortholay::RunConversion(settings, archive, observer);
            } else {
                ortholay::RunResult result = ortholay::RunConversionWithWarnings(settings, observer);
                if (!outputPath.empty()) {
                    ortholay::WriteFileAtomically(outputPath, result.document.data(),
                                                  result.document.size());
                    outputs.RemoveUnlinkedTrees();
                }
                outcome.document = std::move(result.document);
                outcome.warnings = std::move(result.warnings);
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    }));
}

// On the window's thread: an entry of the run in progress has failed.
// True to leave it out and go on.
bool MainWindow::askEntryFailure(const std::exception_ptr& failure) {
    if (!running_ || cancelRun_.load()) {
        return false;
    }
    bool skip = skipAllFailures_;
    if (!skip) {
        const QString detail = failureDetail(failure);
        const ortholay::FailureChoice choice = AskSkipOrStop(failure, detail);
        skipAllFailures_ = choice == ortholay::FailureChoice::SkipAll;
        skip = choice != ortholay::FailureChoice::Stop;
        failureShown_ = !skip;
    }
    if (skip) {
        const std::optional<ortholay::FailedEntry> entry = ortholay::FailedEntryOf(failure);
        QString text = QString::fromLocal8Bit(
            ortholay::MessageForDisplay(ortholay::MessageOf(failure)).c_str());
        const QString explanation = ExplainFailure(failure);
        if (!explanation.isEmpty()) {
            text += QLatin1Char(' ') + explanation;
        }
        runSkipped_.push_back({entry ? entry->index : 0, entry ? entry->name : std::string(),
                               text.toLocal8Bit().toStdString()});
    }
    return skip;
}

// The share of the run done, and the time left once there is enough of the
// run to tell (as the command line does): "　45%　剩餘 1:23".
QString MainWindow::progressSuffix(double fraction) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    QString text = QStringLiteral("　%1%").arg(static_cast<int>(fraction * 100));
    const double elapsed = static_cast<double>(runClock_.elapsed()) / 1000.0;
    if (fraction > 0.01 && fraction < 1.0 && elapsed > 1.0) {
        const long left = static_cast<long>(elapsed * (1.0 - fraction) / fraction + 0.5);
        text += QStringLiteral("　剩餘 %1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

// Between the positions after two entries, the bar follows the photograph
// in hand; at its last tile or row it stands where the position after the
// entry puts it.
void MainWindow::showPhotoProgress(const ortholay::PhotoProgress& progress, std::size_t entries) {
    if (!running_ || progress.total == 0 || entries == 0) {
        return;
    }
    if (progress.tiles) {
        runTiles_[progress.index] = progress.total;
    }
    const auto total = static_cast<std::int64_t>(progress.total);
    const std::int64_t position =
        (static_cast<std::int64_t>(progress.index) * 100 * total +
         100 * static_cast<std::int64_t>(progress.done)) /
        (static_cast<std::int64_t>(entries) * total);
    progressBar->setValue(static_cast<int>(position));
    const double fraction =
        (static_cast<double>(progress.index) +
         static_cast<double>(progress.done) / static_cast<double>(progress.total)) /
        static_cast<double>(entries);
    setStatus(QStringLiteral("%1 / %2 %3 — %4 %5 / %6")
                  .arg(progress.ordinal)
                  .arg(progress.ticked)
                  .arg(QFile::decodeName(QByteArray::fromStdString(progress.photoName)),
                       progress.tiles ? QStringLiteral("圖塊") : QStringLiteral("像素列"))
                  .arg(progress.done)
                  .arg(progress.total) +
              progressSuffix(fraction));
}

void MainWindow::setStatus(const QString& status) {
    static_cast<StatusProgressBar*>(progressBar)->setStatus(status);
    emit statusChanged(status);
}

QString MainWindow::statusText() const {
    return progressBar->text();
}

// The line after a run: its photographs, tiles, bytes and time, as in
// "3 張照片，195 個圖塊，文件 42.1 KB，用時 0:07".
QString MainWindow::runSummary(const RunOutcome& outcome) const {
    std::size_t tiles = 0;
    for (const auto& [index, count] : runTiles_) {
        const bool skipped = std::any_of(runSkipped_.begin(), runSkipped_.end(),
                                         [index = index](const ortholay::RunWarning& failure) {
                                             return failure.index == index;
                                         });
        if (!skipped) {
            tiles += count;
        }
    }
    qint64 bytes = static_cast<qint64>(outcome.document.size());
    if (!runOutput_.isEmpty()) {
        bytes = QFileInfo(runOutput_).size();
    }
    const qint64 seconds = (runClock_.elapsed() + 500) / 1000;
    QString text = QStringLiteral("%1 張照片").arg(static_cast<qulonglong>(runTicked_ - runSkipped_.size()));
    if (tiles > 0) {
        text += QStringLiteral("，%1 個圖塊").arg(static_cast<qulonglong>(tiles));
    }
    text += QStringLiteral("，%1 %2，用時 %3:%4")
                .arg(runOutput_.isEmpty() || runFormat_ != ortholay::DocumentFormat::Kmz
                         ? QStringLiteral("文件")
                         : QStringLiteral("壓縮檔"),
                     bytes < 1024 ? QStringLiteral("%1 位元組").arg(bytes)
                                  : QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat))
                .arg(seconds / 60)
                .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (!runSkipped_.empty()) {
        text += QStringLiteral("，略過 %1 個").arg(static_cast<qulonglong>(runSkipped_.size()));
    }
    return text;
}

// On the window's thread, once the worker has ended.
void MainWindow::onRunFinished() {
    if (!running_) {
        return;
    }
    running_ = false;
    const RunOutcome outcome = runWatcher_.result();
    cancelButton->hide();
    setInputsEnabled(true);
    if (!outcome.error) {
        setStatus(QStringLiteral("完成　") + runSummary(outcome));
    } else if (IsSilentAbort(outcome.error)) {
        // The photographs whose tiles were put in place before the cancel
        // keep them; the one in hand left none.
        QStringList finished;
        if (runCuts_) {
            for (std::size_t i = 0; i + 1 < runStartedPhotos_.size(); ++i) {
                finished << QFile::decodeName(QByteArray::fromStdString(runStartedPhotos_[i]));
            }
        }
        setStatus(finished.isEmpty()
                      ? QStringLiteral("已取消")
                      : QStringLiteral("已取消　%1 的圖塊已完成，留在磁碟上")
                            .arg(finished.join(QStringLiteral("、"))));
    } else {
        setStatus(QStringLiteral("失敗"));
    }
    if (refreshAfterRun_) {
        refreshAfterRun_ = false;
        RunHandler([this] { refreshFolder(); });
    }
    if (outcome.error) {
        // The document the text area held before the run is still there.
        showRunFailure(outcome.error);
        updateSaveControls();
        emit runFinished();
        return;
    }
    // The open button belongs to the file last written, which is no longer
    // the text area's document.
    openButton->hide();
    RunHandler([&] {
        documentFolder_ = runFolder_;
        documentCrLf_ = runFormat_ == ortholay::DocumentFormat::Classic;
        if (runOutput_.isEmpty()) {
            setDocument(ortholay::DocumentToText(outcome.document), false);
            setCurrentFile(QString());
            // The next save proposes the photographs' folder and the title.
            saveDialog->setFilter(filterFor(ortholay::DocumentFormat::Classic));
            saveDialog->setFileName(suggestedFileName());
            return;
        }
        // Written already, where the user said before the run: the text
        // area shows what was written and cannot be edited, and there is
        // nothing left to save; the open button opens the file.
        if (outcome.document.empty()) {
            setDocument(
                QStringLiteral("KMZ 壓縮檔已存檔：\n%1\n\n文件 doc.kml 與所有影像都在壓縮檔內，"
                               "可按「開啟」以預設程式開啟。")
                    .arg(runOutput_),
                true);
        } else {
            setDocument(ortholay::DocumentToText(outcome.document), true);
        }
        setCurrentFile(runOutput_);
        openButton->setToolTip(currentFile_);
        openButton->show();
        setStatus(QStringLiteral("完成　已存檔 %1　").arg(runOutput_) + runSummary(outcome));
    });
    updateSaveControls();
    ortholay::ShowRunWarnings(outcome.warnings, this);
    ortholay::ShowSkippedFailures(runSkipped_, this);
    emit runFinished();
}

// The cut-size field a failure is about, if any: the cut sizes are read
// the height first, and a negative one is refused only with the cut option.
ortholay::LabeledLineEdit* MainWindow::failedCutSizeField(const std::exception_ptr& error) const {
    try {
        std::rethrow_exception(error);
    } catch (const ortholay::InvalidIntegerError&) {
    } catch (const ortholay::CutSizeError&) {
    } catch (...) {
        return nullptr;
    }
    try {
        if (ortholay::ParseCutSize(ToSystemText(cutHeightEdit->text())) < 0 && cutCheck->isChecked()) {
            return cutHeightEdit;
        }
    } catch (const ortholay::Error&) {
        return cutHeightEdit;
    }
    return cutWidthEdit;
}

// What failed, below the message: the entry (its world file's name, place
// in the list) and the path of the file at fault, the photograph when the
// photograph is; and that entry selected and scrolled into view in the
// list, so that among hundreds of world files the one at fault is found at
// once. A bad cut size names its field instead, which takes the focus.
QString MainWindow::failureDetail(const std::exception_ptr& error) {
    if (ortholay::LabeledLineEdit* field = failedCutSizeField(error)) {
        if (!field->isEnabled()) {
            // Read whatever the cut option: the field is opened for the fix.
            field->setEnabled(true);
        }
        field->setFocus();
        field->selectAll();
        return QStringLiteral("欄位：%1").arg(field->labelText());
    }
    const std::optional<ortholay::FailedEntry> entry = ortholay::FailedEntryOf(error);
    if (!entry) {
        return QString();
    }
    const QString name = QFile::decodeName(QByteArray::fromStdString(entry->name));
    QString path = QDir(runFolder_).filePath(name);
    QString kind = QStringLiteral("世界檔");
    QString fileName = name;
    try {
        std::rethrow_exception(error);
    } catch (const ortholay::Error& e) {
        if (e.cause()) {
            path = QFile::decodeName(QByteArray::fromStdString(e.cause()->path));
            if (e.cause()->kind == ortholay::CauseKind::Photograph) {
                kind = QStringLiteral("照片");
                fileName = QFileInfo(path).fileName();
            }
        }
    } catch (...) {
    }
    const QString detail = QStringLiteral("%1 %2（清單第 %3 個，共 %4 個）\n%5")
                               .arg(kind, fileName)
                               .arg(static_cast<qulonglong>(entry->index + 1))
                               .arg(worldFileList->count())
                               .arg(path);
    const int row = static_cast<int>(entry->index);
    if (entry->index < static_cast<std::size_t>(worldFileList->count())) {
        worldFileList->setCurrentRow(row);
        worldFileList->scrollToItem(worldFileList->item(row), QAbstractItemView::PositionAtCenter);
    }
    return detail;
}

// The failure's message as raised and its explanation, with what failed
// below it (failureDetail). A failure already shown when the run asked
// whether to go on past it is not shown again.
void MainWindow::showRunFailure(const std::exception_ptr& error) {
    if (IsSilentAbort(error)) {
        return;
    }
    const QString detail = failureDetail(error);
    if (failureShown_) {
        return;
    }
    ortholay::ShowException(error, detail);
}

void MainWindow::cancelRun() {
    if (!running_) {
        return;
    }
    cancelRun_.store(true);
    runWatcher_.waitForFinished();
}

void MainWindow::requestCancel() {
    if (!running_ || cancelRun_.load()) {
        return;
    }
    cancelRun_.store(true);
    cancelButton->setEnabled(false);
    setStatus(statusText() + QStringLiteral("　正在取消…"));
}

void MainWindow::setInputsEnabled(bool enabled) {
    QWidget* const inputs[] = {
        folderTree, worldFileList,   titleEdit,    hrefPrefixEdit,    convertCheck,
        cutCheck,      cutWidthEdit,    cutHeightEdit,    formatCombo,       gridCombo,
        pyramidCheck,      northUpCheck,  tickAllButton, untickAllButton, documentView,   runButton,
        saveButton,
    };
    if (!enabled) {
        focusBeforeRun_ = QApplication::focusWidget();
    }
    for (QWidget* input : inputs) {
        input->setEnabled(enabled);
    }
    updateOptionControls();
    updateSaveControls();
    if (enabled && focusBeforeRun_ != nullptr && focusBeforeRun_->isEnabled()) {
        focusBeforeRun_->setFocus();
    }
}

// ---------------------------------------------------------------------------
// Saving the document

// Where the save dialog opens before the first save of a document: the
// folder of its photographs (the tree's folder before any run), the title as
// the file's name.
QString MainWindow::suggestedFileName() const {
    return suggestedFileName(documentFolder_.isEmpty() ? folderTree->path() : documentFolder_,
                             QStringLiteral(".kml"));
}

QString MainWindow::suggestedFileName(const QString& folder, const QString& extension) const {
    QString name = titleEdit->text().trimmed();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        name = QStringLiteral("ortholay");
    }
    return QDir(folder.isEmpty() ? QDir::currentPath() : folder).filePath(name + extension);
}

// The save dialog, on the document's file when it has one, else on the
// suggested name; the name chosen made to end in .kml, and a file of that
// name asked about once. Empty when the user cancels.
bool MainWindow::saveAs() {
    if (!hasDocument() || documentWritten_ || running_) {
        return false;
    }
    // The text area holds a KML document, whatever format is chosen now.
    saveDialog->setFilter(filterFor(ortholay::DocumentFormat::Classic));
    if (!currentFile_.isEmpty()) {
        saveDialog->setFileName(currentFile_);
    } else if (saveDialog->fileName().isEmpty() ||
               QFileInfo(saveDialog->fileName()).suffix().compare(QLatin1String("kml"), Qt::CaseInsensitive) != 0) {
        saveDialog->setFileName(suggestedFileName());
    }
    if (!saveDialog->exec()) {
        return false;
    }
    const std::string chosen = QFile::encodeName(saveDialog->fileName()).toStdString();
    const std::string fileName = ortholay::KmlFileName(chosen);
    if (fileName != chosen) {
        saveDialog->setFileName(QFile::decodeName(QByteArray::fromStdString(fileName)));
    }
    // One question, about the very file that is written.
    if (QFileInfo::exists(saveDialog->fileName()) &&
        !saveDialog->confirmReplace(saveDialog->fileName())) {
        return false;
    }
    return writeDocument(saveDialog->fileName());
}

bool MainWindow::save() {
    if (!hasDocument() || documentWritten_ || running_) {
        return false;
    }
    if (currentFile_.isEmpty()) {
        return saveAs();
    }
    return writeDocument(currentFile_);
}

bool MainWindow::writeDocument(const QString& fileName) {
    ortholay::WriteDocumentFile(fileName,
                                ortholay::TextToDocument(*documentView->document(), documentCrLf_));
    setCurrentFile(fileName);
    openButton->setToolTip(currentFile_);
    openButton->show();
    return true;
}

bool MainWindow::hasDocument() const {
    return !documentView->document()->isEmpty();
}

bool MainWindow::maybeSave() {
    if (!hasDocument() || documentWritten_ || !documentView->document()->isModified()) {
        return true;
    }
    switch (AskSaveChanges(QStringLiteral("文件已修改，尚未存檔。\n要儲存變更嗎？"))) {
        case ortholay::SaveChoice::Save: {
            bool saved = false;
            RunHandler([&] { saved = save(); });
            return saved;
        }
        case ortholay::SaveChoice::Discard:
            return true;
        case ortholay::SaveChoice::Cancel:
            break;
    }
    return false;
}

// The document's file from now on; the document as it stands is what that
// file holds (or, with none, what the run made), so nothing is unsaved.
void MainWindow::setCurrentFile(const QString& fileName) {
    currentFile_ = fileName;
    documentView->document()->setModified(false);
    setWindowModified(false);
    updateTitle();
}

void MainWindow::setDocument(const QString& text, bool readOnly) {
    documentView->setPlainText(text);
    documentView->setReadOnly(readOnly);
    documentView->document()->setModified(false);
    documentWritten_ = readOnly;
    updateSaveControls();
}

// The document given up (its edits discarded when another folder is
// chosen): the window is as before the first run.
void MainWindow::discardDocument() {
    documentView->clear();
    documentView->setReadOnly(false);
    documentView->document()->setModified(false);
    documentWritten_ = false;
    documentFolder_.clear();
    openButton->hide();
    setCurrentFile(QString());
    updateSaveControls();
}

// "92年台北東區航照.kml[*] — caption": the document's file, or 未命名 for a
// document not saved yet, with the mark Qt shows while it has unsaved
// edits; the caption alone before any document.
void MainWindow::updateTitle() {
    const QString caption = QString::fromUtf8(kCaption);
    if (!hasDocument()) {
        setWindowTitle(caption);
        return;
    }
    const QString name = currentFile_.isEmpty() ? QStringLiteral("未命名") : QFileInfo(currentFile_).fileName();
    setWindowTitle(QStringLiteral("%1[*] — %2").arg(name, caption));
}

// Save is offered only when there is something to save: a run's document
// that the run did not write itself.
void MainWindow::updateSaveControls() {
    saveButton->setEnabled(!running_ && hasDocument() && !documentWritten_);
}

}  // namespace ortholay
