#include "window/main_window.h"

#include <QApplication>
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
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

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
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/warnings_dialog.h"

using ortholay::LabeledEdit;
using ortholay::RunHandler;
using ortholay::ShapeButton;

namespace {

// The window's caption; the title of message boxes is the application's.
const char* const kCaption = "Ortholay — KML 航照疊圖發布　　Ortholay 開發團隊 製作";

// The designed client area: 902 x 666 pixels inside a 910 x 693 window.
constexpr int kClientWidth = 902;
constexpr int kClientHeight = 666;
constexpr int kLeft = 143;
constexpr int kTop = 100;
constexpr int kProgressBarHeight = 16;
constexpr int kLeftAreaWidth = 537;       // GroupBox1, aligned to the left edge
constexpr int kSettingsHeight = 226;      // GroupBox4, aligned to the top of GroupBox1
constexpr int kTreeWidth = 271;           // ShellTreeView1, aligned to the left
constexpr int kFrameLeft = 2;             // GroupBox1's client area: 2 pixels in,
constexpr int kFrameTop = 15;             // 15 below its top edge,
constexpr int kFrameBottom = 2;           // 2 above its bottom edge
constexpr int kCheckListItemHeight = 13;
constexpr int kMemoLeft = 8;              // Memo1 in GroupBox3: 8, 16, 345 x 513
constexpr int kMemoTop = 16;
constexpr int kMemoRightMargin = 12;
constexpr int kBelowMemo = 121;           // from the memo's bottom to the frame's
constexpr int kRunButtonLeft = 120;
constexpr int kRunButtonFromBottom = 98;  // run button at 552 in a 650-pixel frame
constexpr int kSaveButtonFromBottom = 50; // save button at 600
constexpr int kCancelButtonOffset = 161;  // the cancel button right of the run button
constexpr int kCancelButtonWidth = 76;
// GroupBox5, the output options, in GroupBox4: right of the check boxes,
// between the href prefix's box and the tick buttons.
constexpr QRect kOptionsFrame(272, 54, 253, 114);
// The source grid's first choice: a NAME.prj beside each photograph, else
// the default grid.
const char* const kAutomaticGrid = "自動（.prj 或 twd97-121）";
// The smallest window that shows every control whole: the left area at its
// designed width beside the buttons of the right area, and the settings
// frame above a short tree beside a short document.
constexpr int kMinimumWidth =
    kLeftAreaWidth + kMemoLeft + kCancelButtonOffset + kCancelButtonWidth + kMemoLeft;
constexpr int kMinimumHeight = 400;

// Where a list item keeps the world-file name as the file system gave it:
// the run gets those very bytes, whatever their display form.
constexpr int kNameBytesRole = Qt::UserRole + 1;

// CheckListBox1's items are 13 pixels high.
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

// One of the four shaped buttons, under its designer name.
ShapeButton* MakeShapeButton(QWidget* parent, const char* name, QRect geometry,
                             const QString& caption, const char* pictures) {
    auto* button = new ShapeButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    button->setText(caption);
    button->setPictures(Pictures(pictures));
    return button;
}

QString FromSystemText(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToSystemText(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    ortholay::InitResources();
    CreateControls();

    connect(LMDShapeButton1, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { LMDShapeButton1Click(); }); });
    connect(LMDShapeButton2, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { LMDShapeButton2Click(); }); });
    connect(LMDShapeButton3, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { LMDShapeButton3Click(); }); });
    connect(LMDShapeButton4, &QAbstractButton::clicked, this,
            [this] { RunHandler([this] { LMDShapeButton4Click(); }); });
    connect(ShellTreeView1, &QTreeView::expanded, this,
            [this] { RunHandler([this] { ShellTreeView1Expanded(); }); });
    connect(CancelButton, &QAbstractButton::clicked, this, &TForm1::RequestCancel);
    connect(PathLine, &QLineEdit::returnPressed, this, &TForm1::OnPathLineEntered);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this), &QShortcut::activated, this,
            &TForm1::ShowPathLine);
    OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    connect(OpenButton, &QAbstractButton::clicked, this, [this] {
        if (!OpenUrl(QUrl::fromLocalFile(savedFile_))) {
            ortholay::ShowMessage(QStringLiteral("沒有可以開啟 %1 的程式。").arg(savedFile_));
        }
    });
    // Shortcuts press the buttons, so a disabled button ignores its keys.
    const auto addShortcut = [this](const QKeySequence& keys, ShapeButton* button) {
        connect(new QShortcut(keys, this), &QShortcut::activated, button, &QAbstractButton::click);
    };
    addShortcut(QKeySequence(Qt::Key_F5), LMDShapeButton3);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), LMDShapeButton3);
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), LMDShapeButton4);
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A), LMDShapeButton1);
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), LMDShapeButton2);
    LMDShapeButton1->setToolTip(QStringLiteral("Ctrl+Shift+A"));
    LMDShapeButton2->setToolTip(QStringLiteral("Ctrl+Shift+N"));
    LMDShapeButton3->setToolTip(QStringLiteral("F5, Ctrl+R"));
    LMDShapeButton4->setToolTip(QStringLiteral("Ctrl+S"));
    CancelButton->setToolTip(QStringLiteral("Esc"));
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &TForm1::RequestCancel);
    connect(&runWatcher_, &QFutureWatcher<RunOutcome>::finished, this, &TForm1::OnRunFinished);
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, &TForm1::UpdateOptionControls);

    // The tree opens on its root, "/", expanded and selected, and the root's
    // folder listing runs once. That listing is part of creating the window:
    // an error in it ends the start-up, so it is called here directly
    // rather than through the selection signal.
    const QModelIndex root = ShellTreeView1->IndexOfPath(QStringLiteral("/"));
    ShellTreeView1->expand(root);
    ShellTreeView1->setCurrentIndex(root);
    connect(ShellTreeView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] {
                // The tree also reports a selection change when it re-sorts
                // or re-reads a level; only another folder is a change.
                if (ShellTreeView1->PathBytes() != listedFolder_) {
                    RunHandler([this] { ShellTreeView1Change(); });
                }
            });
    ShellTreeView1Change();
}

TForm1::~TForm1() {
    runWatcher_.disconnect(this);
    CancelRun();
}

void TForm1::CreateControls() {
    setWindowTitle(QString::fromUtf8(kCaption));
    setFont(ortholay::SansSerifFont(11));

    ProgressBar1 = new StatusProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));

    GroupBox4 = new QGroupBox(GroupBox1);
    GroupBox4->setObjectName(QStringLiteral("GroupBox4"));

    LabeledEdit1 = new LabeledEdit(GroupBox4, QStringLiteral("標題"), LabeledEdit::LabelPosition::Above);
    LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
    LabeledEdit1->setGeometry(8, 24, 233, 21);
    LabeledEdit1->setText(QStringLiteral("92年台北東區航照"));
    LabeledEdit1->SetLabelFont(ortholay::MingFont(13));

    LabeledEdit2 = new LabeledEdit(GroupBox4, QStringLiteral("路徑(可自行修改成URL)"),
                                   LabeledEdit::LabelPosition::Above);
    LabeledEdit2->setObjectName(QStringLiteral("LabeledEdit2"));
    LabeledEdit2->setGeometry(288, 24, 217, 21);
    LabeledEdit2->SetLabelFont(ortholay::MingFont(13));

    CheckBox1 = new QCheckBox(QStringLiteral("是否將TWD97之TM2轉成WGS84經緯度"), GroupBox4);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setGeometry(8, 65, 241, 17);
    CheckBox1->setFont(ortholay::PMingFont(13));

    CheckBox2 = new QCheckBox(QStringLiteral("是否將影像進行多張裁切,以利最佳效果"), GroupBox4);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setGeometry(8, 105, 249, 17);
    CheckBox2->setFont(ortholay::PMingFont(13));
    // Where the fallback font draws the caption wider than the designed face,
    // the box grows to the right (into empty frame) rather than cut it.
    for (QCheckBox* box : {CheckBox1, CheckBox2}) {
        box->resize(std::max(box->width(), box->sizeHint().width()), box->height());
    }

    LabeledEdit3 = new LabeledEdit(GroupBox4, QStringLiteral("裁切寬度"), LabeledEdit::LabelPosition::Below);
    LabeledEdit3->setObjectName(QStringLiteral("LabeledEdit3"));
    LabeledEdit3->setGeometry(8, 144, 121, 21);
    LabeledEdit3->setText(QStringLiteral("800"));
    LabeledEdit3->SetLabelFont(ortholay::PMingFont(13));

    LabeledEdit4 = new LabeledEdit(GroupBox4, QStringLiteral("裁切高度"), LabeledEdit::LabelPosition::Below);
    LabeledEdit4->setObjectName(QStringLiteral("LabeledEdit4"));
    LabeledEdit4->setGeometry(136, 144, 121, 21);
    LabeledEdit4->setText(QStringLiteral("800"));
    LabeledEdit4->SetLabelFont(ortholay::PMingFont(13));

    LMDShapeButton1 = MakeShapeButton(GroupBox4, "LMDShapeButton1", QRect(288, 176, 81, 33),
                                      QStringLiteral("全選"), "tick");

    LMDShapeButton2 = MakeShapeButton(GroupBox4, "LMDShapeButton2", QRect(416, 176, 81, 33),
                                      QStringLiteral("全不選"), "cross");

    // The output options stand in the settings' free right-hand corner,
    // between the href prefix above and the tick buttons below, right of
    // the two long check boxes.
    GroupBox5 = new QGroupBox(QStringLiteral("輸出"), GroupBox4);
    GroupBox5->setObjectName(QStringLiteral("GroupBox5"));
    GroupBox5->setGeometry(kOptionsFrame);
    GroupBox5->setFont(ortholay::PMingFont(13));
    const auto addOptionLabel = [this](const QString& text, int y, QWidget* buddy) {
        auto* label = new QLabel(text, GroupBox5);
        label->setGeometry(8, y, 54, 21);
        label->setBuddy(buddy);
    };
    ComboBox1 = new QComboBox(GroupBox5);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(64, 20, 181, 21);
    ComboBox1->addItem(QStringLiteral("傳統 KML（預設）"), static_cast<int>(ortholay::DocumentFormat::Classic));
    ComboBox1->addItem(QStringLiteral("KML 2.2（四角定位）"), static_cast<int>(ortholay::DocumentFormat::Kml));
    ComboBox1->addItem(QStringLiteral("KMZ（文件與影像一檔）"), static_cast<int>(ortholay::DocumentFormat::Kmz));
    ComboBox1->setToolTip(QStringLiteral("classic / kml / kmz"));
    addOptionLabel(QStringLiteral("格式(&F)"), 20, ComboBox1);

    ComboBox2 = new QComboBox(GroupBox5);
    ComboBox2->setObjectName(QStringLiteral("ComboBox2"));
    ComboBox2->setGeometry(64, 48, 181, 21);
    ComboBox2->setEditable(true);
    // A code typed in is read as typed; it never becomes an item.
    ComboBox2->setInsertPolicy(QComboBox::NoInsert);
    ComboBox2->addItem(QString::fromUtf8(kAutomaticGrid), QString());
    ComboBox2->setItemData(0, QStringLiteral("NAME.prj 或 twd97-121"), Qt::ToolTipRole);
    for (const ortholay::CrsPreset& preset : ortholay::CrsPresets()) {
        ComboBox2->addItem(QString::fromUtf8(preset.name), QString::fromUtf8(preset.name));
        ComboBox2->setItemData(ComboBox2->count() - 1,
                               QStringLiteral("%1 — %2").arg(QString::fromUtf8(preset.definition),
                                                              QString::fromUtf8(preset.description)),
                               Qt::ToolTipRole);
    }
    ComboBox2->lineEdit()->setPlaceholderText(QStringLiteral("EPSG:3826"));
    ComboBox2->setToolTip(QStringLiteral("來源座標系統：自動、預設組或 EPSG 代碼"));
    addOptionLabel(QStringLiteral("座標(&G)"), 48, ComboBox2);

    CheckBox3 = new QCheckBox(QStringLiteral("金字塔分層（超級疊圖）"), GroupBox5);
    CheckBox3->setObjectName(QStringLiteral("CheckBox3"));
    CheckBox3->setGeometry(8, 78, 237, 17);
    CheckBox3->setToolTip(QStringLiteral("pyramid: 分層文件與圖塊寫在輸出檔旁"));

    ShellTreeView1 = new ortholay::ShellTreeView(GroupBox1);
    ShellTreeView1->setObjectName(QStringLiteral("ShellTreeView1"));
    QFont treeFont = ortholay::PMingFont(12);
    ShellTreeView1->setFont(treeFont);
    QPalette treeColours = ShellTreeView1->palette();
    treeColours.setColor(QPalette::Text, Qt::black);
    ShellTreeView1->setPalette(treeColours);

    CheckListBox1 = new CheckListWidget(GroupBox1);
    CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
    CheckListBox1->setSortingEnabled(false);
    CheckListBox1->setUniformItemSizes(true);
    CheckListBox1->setItemDelegate(new CheckListItemDelegate(CheckListBox1));
    CheckListBox1->setSelectionMode(QAbstractItemView::SingleSelection);

    GroupBox3 = new QGroupBox(this);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));

    Memo1 = new ortholay::MemoEdit(GroupBox3);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(8, 16, 345, 513);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    LMDShapeButton3 = MakeShapeButton(GroupBox3, "LMDShapeButton3", QRect(120, 552, 153, 33),
                                      QStringLiteral("執行 按我就對了"), "run");

    LMDShapeButton4 = MakeShapeButton(GroupBox3, "LMDShapeButton4", QRect(120, 600, 153, 33),
                                      QStringLiteral("按我將結果存檔"), "run");

    CancelButton = MakeShapeButton(GroupBox3, "CancelButton", QRect(281, 552, kCancelButtonWidth, 33),
                                   QStringLiteral("取消"), "cross");
    CancelButton->hide();

    OpenButton = MakeShapeButton(GroupBox3, "OpenButton", QRect(281, 600, kCancelButtonWidth, 33),
                                 QStringLiteral("開啟"), "run");
    OpenButton->hide();

    SaveDialog1 = std::make_unique<ortholay::SaveDialog>(this);

    PathLine = new PathLineEdit(GroupBox1);
    PathLine->setObjectName(QStringLiteral("PathLine"));
    PathLine->setPlaceholderText(QStringLiteral("輸入或貼上資料夾路徑，按 Enter 前往"));
    PathLine->setFocusPolicy(Qt::ClickFocus);  // shown by Ctrl+L, never reached by Tab
    PathLine->hide();
    setAcceptDrops(true);

    // Keyboard order: the left area before the right; in the left area the
    // tree, the list, then the settings frame in reading order.
    setTabOrder(ShellTreeView1, CheckListBox1);
    setTabOrder(CheckListBox1, LabeledEdit1);
    setTabOrder(LabeledEdit1, LabeledEdit2);
    setTabOrder(LabeledEdit2, CheckBox1);
    setTabOrder(CheckBox1, CheckBox2);
    setTabOrder(CheckBox2, LabeledEdit3);
    setTabOrder(LabeledEdit3, LabeledEdit4);
    setTabOrder(LabeledEdit4, ComboBox1);
    setTabOrder(ComboBox1, ComboBox2);
    setTabOrder(ComboBox2, CheckBox3);
    setTabOrder(CheckBox3, LMDShapeButton1);
    setTabOrder(LMDShapeButton1, LMDShapeButton2);
    setTabOrder(LMDShapeButton2, Memo1);
    setTabOrder(Memo1, LMDShapeButton3);
    setTabOrder(LMDShapeButton3, CancelButton);
    setTabOrder(CancelButton, LMDShapeButton4);
    setTabOrder(LMDShapeButton4, OpenButton);
    // Tab leaves the document rather than typing a tab into it, so that the
    // buttons below it are reached from the keyboard.
    Memo1->setTabChangesFocus(true);

    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kClientWidth, kClientHeight);
    move(kLeft, kTop);
}

// The aligned controls follow the window's size: the progress bar along the
// bottom edge, the left area at its full height, the right area filling the
// rest; in the left area the settings frame along its top, the tree along
// its left edge below it and the check list filling the rest. At the
// designed size everything stands where it was designed; what the window
// gains beyond it goes half to the left area (shared by the tree and the
// list) and half to the document, whose buttons keep their place below it.
void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int areaHeight = std::max(0, height() - kProgressBarHeight);
    const int extraWidth = std::max(0, width() - kClientWidth);
    const int leftWidth = kLeftAreaWidth + extraWidth / 2;
    ProgressBar1->setGeometry(0, areaHeight, width(), kProgressBarHeight);
    GroupBox1->setGeometry(0, 0, leftWidth, areaHeight);
    const int rightWidth = std::max(0, width() - leftWidth);
    GroupBox3->setGeometry(leftWidth, 0, rightWidth, areaHeight);

    const int innerWidth = leftWidth - 2 * kFrameLeft;
    GroupBox4->setGeometry(kFrameLeft, kFrameTop, kLeftAreaWidth - 2 * kFrameLeft, kSettingsHeight);
    const int listTop = kFrameTop + kSettingsHeight;
    const int listHeight = std::max(0, areaHeight - kFrameBottom - listTop);
    const int treeWidth = kTreeWidth + extraWidth / 4;
    ShellTreeView1->setGeometry(kFrameLeft, listTop, treeWidth, listHeight);
    PathLine->setGeometry(kFrameLeft, listTop, innerWidth, PathLine->sizeHint().height());
    CheckListBox1->setGeometry(kFrameLeft + treeWidth, listTop, innerWidth - treeWidth, listHeight);

    // The document: 8 pixels in, 12 from the right edge; the two buttons
    // 98 and 50 pixels above the frame's bottom, centred as designed, or
    // from the left edge when the frame is narrower than designed.
    const int designedRightWidth = kClientWidth - kLeftAreaWidth;
    Memo1->setGeometry(kMemoLeft, kMemoTop, std::max(0, rightWidth - kMemoLeft - kMemoRightMargin),
                       std::max(0, areaHeight - kMemoTop - kBelowMemo));
    const int buttonLeft = std::max(
        kMemoLeft, std::min(kRunButtonLeft + (rightWidth - designedRightWidth) / 2,
                            rightWidth - kCancelButtonOffset - kCancelButtonWidth - kMemoLeft));
    LMDShapeButton3->move(buttonLeft, areaHeight - kRunButtonFromBottom);
    LMDShapeButton4->move(buttonLeft, areaHeight - kSaveButtonFromBottom);
    CancelButton->move(buttonLeft + kCancelButtonOffset, areaHeight - kRunButtonFromBottom);
    OpenButton->move(buttonLeft + kCancelButtonOffset, areaHeight - kSaveButtonFromBottom);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing ends the program. A run in progress is only given up when the
    // user says so: it may have run for a long while.
    if (running_ && !ortholay::AskQuestion(QStringLiteral("轉換正在執行中。\n要停止轉換並關閉視窗嗎？"))) {
        event->ignore();
        return;
    }
    CancelRun();
    event->accept();
}

// ---------------------------------------------------------------------------
// The folder tree

void TForm1::ShellTreeView1Change() {
    CheckListBox1->clear();
    listedFolder_ = ShellTreeView1->PathBytes();
    MarkDocumentFolder();
    const std::string folder = listedFolder_.toStdString();
    LabeledEdit2->setText(FromSystemText(ortholay::HrefPrefixForFolder(folder)));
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
        auto* item = new QListWidgetItem(QFile::decodeName(bytes), CheckListBox1);
        item->setData(kNameBytesRole, bytes);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
}

bool TForm1::GoToFolder(const QString& path) {
    if (running_ || path.isEmpty()) {
        return false;
    }
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (!info.exists() || !QFileInfo(folder).isDir()) {
        return false;
    }
    return ShellTreeView1->SelectPath(QDir::cleanPath(folder));
}

void TForm1::ShowPathLine() {
    if (running_) {
        return;
    }
    PathLine->setText(ShellTreeView1->Path());
    PathLine->show();
    PathLine->raise();
    PathLine->setFocus(Qt::ShortcutFocusReason);
    PathLine->selectAll();
}

void TForm1::OnPathLineEntered() {
    QString path = PathLine->text().trimmed();
    if (path.startsWith(QLatin1String("file://"))) {
        path = QUrl(path).toLocalFile();
    } else if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
        path.replace(0, 1, QDir::homePath());
    }
    if (!GoToFolder(path)) {
        ortholay::ShowMessage(QStringLiteral("找不到資料夾 %1").arg(path));
        return;
    }
    PathLine->hide();
    ShellTreeView1->setFocus();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!running_ && !DroppedPath(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
    if (!running_ && !DroppedPath(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void TForm1::dropEvent(QDropEvent* event) {
    if (GoToFolder(DroppedPath(event->mimeData()))) {
        event->acceptProposedAction();
        activateWindow();
    }
}

// The document in the text area belongs to the folder of its run. Once
// another folder is chosen, the text over the progress bar says so, and the
// save dialog keeps opening in the document's folder: nothing is saved as
// if the document were the new folder's.
void TForm1::MarkDocumentFolder() {
    if (running_ || documentFolder_.isEmpty()) {
        return;
    }
    if (QFile::decodeName(listedFolder_) != documentFolder_) {
        SetStatus(QStringLiteral("文件屬於資料夾 %1").arg(documentFolder_));
    } else if (StatusText().startsWith(QStringLiteral("文件屬於"))) {
        SetStatus(QString());
    }
}

void TForm1::ShellTreeView1Expanded() {
    ShellTreeView1->SortTree();
}

// ---------------------------------------------------------------------------
// Tick all, untick all

void TForm1::LMDShapeButton1Click() {
    for (int i = 0; i < CheckListBox1->count(); ++i) {
        CheckListBox1->item(i)->setCheckState(Qt::Checked);
    }
}

void TForm1::LMDShapeButton2Click() {
    for (int i = 0; i < CheckListBox1->count(); ++i) {
        CheckListBox1->item(i)->setCheckState(Qt::Unchecked);
    }
}

// ---------------------------------------------------------------------------
// The conversion run

ortholay::RunSettings TForm1::ReadRunSettings() const {
    ortholay::RunSettings settings;
    settings.title = ToSystemText(LabeledEdit1->text());
    settings.entries.reserve(static_cast<std::size_t>(CheckListBox1->count()));
    for (int i = 0; i < CheckListBox1->count(); ++i) {
        const QListWidgetItem* item = CheckListBox1->item(i);
        settings.entries.push_back(
            {item->data(kNameBytesRole).toByteArray().toStdString(),
             item->checkState() == Qt::Checked});
    }
    settings.folder = ShellTreeView1->PathBytes().toStdString();
    settings.hrefPrefix = ToSystemText(LabeledEdit2->text());
    settings.cutWidthText = ToSystemText(LabeledEdit3->text());
    settings.cutHeightText = ToSystemText(LabeledEdit4->text());
    settings.cutOption = CheckBox2->isChecked();
    settings.convertOption = CheckBox1->isChecked();
    settings.format = static_cast<ortholay::DocumentFormat>(ComboBox1->currentData().toInt());
    settings.sourceCrs = SourceCrsText();
    settings.pyramid = CheckBox3->isChecked();
    settings.jobs = 0;
    return settings;
}

std::string TForm1::SourceCrsText() const {
    const QString text = ComboBox2->currentText().trimmed();
    const int item = ComboBox2->findText(text, Qt::MatchExactly);
    if (item >= 0) {
        return ToSystemText(ComboBox2->itemData(item).toString());
    }
    bool number = false;
    (void)text.toUInt(&number);
    if (number) {
        return "EPSG:" + text.toStdString();
    }
    return ToSystemText(text);
}

QString TForm1::FilterFor(ortholay::DocumentFormat format) {
    return QString::fromLatin1(format == ortholay::DocumentFormat::Kmz
                                   ? ortholay::SaveDialog::kKmzFilter
                                   : ortholay::SaveDialog::kFilter);
}

// The convert option belongs to the classic format: the kml family is
// always in degrees, so the box is greyed out for it.
void TForm1::UpdateOptionControls() {
    const auto format = static_cast<ortholay::DocumentFormat>(ComboBox1->currentData().toInt());
    CheckBox1->setEnabled(!running_ && format == ortholay::DocumentFormat::Classic);
}

// A kmz archive, and a pyramid's node documents and tiles beside its root
// document, are written by the run itself, so where they go is asked before
// it starts: the save dialog with the format's filter, opening in the
// tree's folder on the title. Empty when the user cancels.
QString TForm1::AskOutputPath(ortholay::DocumentFormat format) {
    const bool kmz = format == ortholay::DocumentFormat::Kmz;
    const QString extension = kmz ? QStringLiteral(".kmz") : QStringLiteral(".kml");
    SaveDialog1->SetFilter(FilterFor(format));
    SaveDialog1->SetFileName(SuggestedFileName(ShellTreeView1->Path(), extension));
    if (!SaveDialog1->Execute()) {
        return QString();
    }
    const std::string chosen = QFile::encodeName(SaveDialog1->FileName()).toStdString();
    const std::string fileName = ortholay::FileNameWithExtension(chosen, extension.toStdString());
    const QString path = QFile::decodeName(QByteArray::fromStdString(fileName));
    SaveDialog1->SetFileName(path);
    if (QFileInfo::exists(path) && !SaveDialog1->ConfirmReplace(path)) {
        return QString();
    }
    return path;
}

// The run works on a worker thread while the window goes on painting with
// every input disabled, so no setting can change and no second run start.
// The text area is emptied at once and receives the whole document when the
// run ends; the progress bar follows the run as it goes.
void TForm1::LMDShapeButton3Click() {
    if (running_) {
        return;
    }
    ortholay::RunSettings settings = ReadRunSettings();
    QString output;
    if (settings.format == ortholay::DocumentFormat::Kmz || settings.pyramid) {
        output = AskOutputPath(settings.format);
        if (output.isEmpty()) {
            return;
        }
        ortholay::PlacePyramidTrees(settings, QFile::encodeName(output).toStdString());
    }
    Memo1->clear();
    Memo1->setReadOnly(false);
    runOutput_ = output;
    runFormat_ = settings.format;
    documentFolder_.clear();
    runFolder_ = ShellTreeView1->Path();
    cancelRun_.store(false);
    running_ = true;
    SetInputsEnabled(false);
    SetStatus(QString());
    CancelButton->setEnabled(true);
    CancelButton->show();
    const std::string outputPath = QFile::encodeName(output).toStdString();
    runWatcher_.setFuture(QtConcurrent::run([this, settings, outputPath]() -> RunOutcome {
        // This runs on a worker thread, not the window's. What it tells the
        // window is handed to the window's thread, in order, ahead of the
        // end of the run.
        ortholay::RunObserver observer;
        observer.cancel = &cancelRun_;
        observer.progress = [this](int position) {
            QMetaObject::invokeMethod(
                this, [this, position] { ProgressBar1->setValue(position); },
                Qt::QueuedConnection);
        };
        const std::size_t entries = settings.entries.size();
        observer.photoProgress = [this, entries](const ortholay::PhotoProgress& progress) {
            QMetaObject::invokeMethod(
                this, [this, progress, entries] { ShowPhotoProgress(progress, entries); },
                Qt::QueuedConnection);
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

// Between the positions after two entries, the bar follows the photograph
// in hand; at its last tile or row it stands where the position after the
// entry puts it.
void TForm1::ShowPhotoProgress(const ortholay::PhotoProgress& progress, std::size_t entries) {
    if (!running_ || progress.total == 0 || entries == 0) {
        return;
    }
    const auto total = static_cast<std::int64_t>(progress.total);
    const std::int64_t position =
        (static_cast<std::int64_t>(progress.index) * 100 * total +
         100 * static_cast<std::int64_t>(progress.done)) /
        (static_cast<std::int64_t>(entries) * total);
    ProgressBar1->setValue(static_cast<int>(position));
    SetStatus(QStringLiteral("%1 / %2 %3 — %4 %5 / %6")
                  .arg(progress.ordinal)
                  .arg(progress.ticked)
                  .arg(QFile::decodeName(QByteArray::fromStdString(progress.photoName)),
                       progress.tiles ? QStringLiteral("tile") : QStringLiteral("rows"))
                  .arg(progress.done)
                  .arg(progress.total));
}

void TForm1::SetStatus(const QString& status) {
    static_cast<StatusProgressBar*>(ProgressBar1)->setStatus(status);
    emit statusChanged(status);
}

QString TForm1::StatusText() const {
    return ProgressBar1->text();
}

// On the window's thread, once the worker has ended.
void TForm1::OnRunFinished() {
    if (!running_) {
        return;
    }
    running_ = false;
    const RunOutcome outcome = runWatcher_.result();
    CancelButton->hide();
    // The open button belongs to the file last written, which is no longer
    // the text area's document.
    OpenButton->hide();
    SetInputsEnabled(true);
    if (!outcome.error) {
        SetStatus(QStringLiteral("完成"));
    } else if (IsSilentAbort(outcome.error)) {
        SetStatus(QStringLiteral("已取消"));
    } else {
        SetStatus(QStringLiteral("失敗"));
    }
    if (outcome.error) {
        ShowRunFailure(outcome.error);
        emit runFinished();
        return;
    }
    RunHandler([&] {
        documentFolder_ = runFolder_;
        documentCrLf_ = runFormat_ == ortholay::DocumentFormat::Classic;
        if (runOutput_.isEmpty()) {
            Memo1->setPlainText(ortholay::DocumentToMemoText(outcome.document));
            // The next save proposes the photographs' folder and the title.
            SaveDialog1->SetFilter(FilterFor(ortholay::DocumentFormat::Classic));
            SaveDialog1->SetFileName(SuggestedFileName());
            return;
        }
        // Written already, where the user said before the run: the text
        // area shows what was written and cannot be edited, and there is
        // nothing left to save; the open button opens the file.
        if (outcome.document.empty()) {
            Memo1->setPlainText(
                QStringLiteral("KMZ 壓縮檔已存檔：\n%1\n\n文件 doc.kml 與所有影像都在壓縮檔內，"
                               "可按「開啟」以預設程式開啟。")
                    .arg(runOutput_));
        } else {
            Memo1->setPlainText(ortholay::DocumentToMemoText(outcome.document));
        }
        Memo1->setReadOnly(true);
        LMDShapeButton4->setEnabled(false);
        savedFile_ = runOutput_;
        OpenButton->setToolTip(savedFile_);
        OpenButton->show();
        SetStatus(QStringLiteral("完成　已存檔 %1").arg(runOutput_));
    });
    ortholay::ShowRunWarnings(outcome.warnings, this);
    emit runFinished();
}

// The cut-size field a failure is about, if any: the cut sizes are read
// the height first, and a negative one is refused only with the cut option.
ortholay::LabeledEdit* TForm1::FailedCutSizeField(const std::exception_ptr& error) const {
    try {
        std::rethrow_exception(error);
    } catch (const ortholay::InvalidIntegerError&) {
    } catch (const ortholay::CutSizeError&) {
    } catch (...) {
        return nullptr;
    }
    try {
        if (ortholay::ParseCutSize(ToSystemText(LabeledEdit4->text())) < 0 && CheckBox2->isChecked()) {
            return LabeledEdit4;
        }
    } catch (const ortholay::Error&) {
        return LabeledEdit4;
    }
    return LabeledEdit3;
}

// The failure's message as raised, with the entry it belongs to below it
// (its world file's name, place in the list and path), and that entry
// selected and scrolled into view in the list, so that among hundreds of
// world files the one at fault is found at once.
void TForm1::ShowRunFailure(const std::exception_ptr& error) {
    if (IsSilentAbort(error)) {
        return;
    }
    QString detail;
    if (ortholay::LabeledEdit* field = FailedCutSizeField(error)) {
        // The cut sizes are the settings' own: the field is named and
        // selected rather than the world file whose turn it was.
        detail = QStringLiteral("欄位：%1").arg(field->EditLabel()->text());
        field->setFocus();
        field->selectAll();
    } else if (const std::optional<ortholay::FailedEntry> entry = ortholay::FailedEntryOf(error)) {
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry->name));
        detail = QStringLiteral("世界檔 %1（清單第 %2 個，共 %3 個）\n%4")
                     .arg(name)
                     .arg(static_cast<qulonglong>(entry->index + 1))
                     .arg(CheckListBox1->count())
                     .arg(QDir(runFolder_).filePath(name));
        const int row = static_cast<int>(entry->index);
        if (entry->index < static_cast<std::size_t>(CheckListBox1->count())) {
            CheckListBox1->setCurrentRow(row);
            CheckListBox1->scrollToItem(CheckListBox1->item(row), QAbstractItemView::PositionAtCenter);
        }
    }
    ortholay::ShowException(error, detail);
}

void TForm1::CancelRun() {
    if (!running_) {
        return;
    }
    cancelRun_.store(true);
    runWatcher_.waitForFinished();
}

void TForm1::RequestCancel() {
    if (!running_ || cancelRun_.load()) {
        return;
    }
    cancelRun_.store(true);
    CancelButton->setEnabled(false);
    SetStatus(StatusText() + QStringLiteral("　正在取消…"));
}

void TForm1::SetInputsEnabled(bool enabled) {
    QWidget* const inputs[] = {
        ShellTreeView1, CheckListBox1,   LabeledEdit1,    LabeledEdit2,    CheckBox1,
        CheckBox2,      LabeledEdit3,    LabeledEdit4,    ComboBox1,       ComboBox2,
        CheckBox3,      LMDShapeButton1, LMDShapeButton2, Memo1,           LMDShapeButton3,
        LMDShapeButton4,
    };
    if (!enabled) {
        focusBeforeRun_ = QApplication::focusWidget();
    }
    for (QWidget* input : inputs) {
        input->setEnabled(enabled);
    }
    UpdateOptionControls();
    if (enabled && focusBeforeRun_ != nullptr && focusBeforeRun_->isEnabled()) {
        focusBeforeRun_->setFocus();
    }
}

// ---------------------------------------------------------------------------
// Saving the document

// Where the save dialog opens before the first save of a document: the
// folder of its photographs (the tree's folder before any run), the title as
// the file's name.
QString TForm1::SuggestedFileName() const {
    return SuggestedFileName(documentFolder_.isEmpty() ? ShellTreeView1->Path() : documentFolder_,
                             QStringLiteral(".kml"));
}

QString TForm1::SuggestedFileName(const QString& folder, const QString& extension) const {
    QString name = LabeledEdit1->text().trimmed();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        name = QStringLiteral("ortholay");
    }
    return QDir(folder.isEmpty() ? QDir::currentPath() : folder).filePath(name + extension);
}

void TForm1::LMDShapeButton4Click() {
    // The text area holds a KML document, whatever format is chosen now.
    SaveDialog1->SetFilter(FilterFor(ortholay::DocumentFormat::Classic));
    if (SaveDialog1->FileName().isEmpty() ||
        QFileInfo(SaveDialog1->FileName()).suffix().compare(QLatin1String("kml"), Qt::CaseInsensitive) != 0) {
        SaveDialog1->SetFileName(SuggestedFileName());
    }
    if (!SaveDialog1->Execute()) {
        return;
    }
    const std::string chosen = QFile::encodeName(SaveDialog1->FileName()).toStdString();
    const std::string fileName = ortholay::KmlFileName(chosen);
    if (fileName != chosen) {
        SaveDialog1->SetFileName(QFile::decodeName(QByteArray::fromStdString(fileName)));
    }
    // One question, about the very file that is written.
    if (QFileInfo::exists(SaveDialog1->FileName()) &&
        !SaveDialog1->ConfirmReplace(SaveDialog1->FileName())) {
        return;
    }
    ortholay::WriteDocumentFile(SaveDialog1->FileName(),
                                ortholay::MemoTextToDocument(*Memo1->document(), documentCrLf_));
    savedFile_ = SaveDialog1->FileName();
    OpenButton->setToolTip(savedFile_);
    OpenButton->show();
}
