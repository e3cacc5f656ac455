// The main window's layouts. At the designed size (902 x 666) the window
// looks as it always has: the left area with the settings frame above the
// folder tree and the list of world files, the document on the right with
// the run and save buttons below it, the progress bar along the bottom.
// Every area follows the window's size: the settings frame spans the left
// area and its fields widen with it, the tree, the list and the document
// take all of the new height, and two splitters let the user move the
// boundaries between the areas. Nothing is sized in fixed pixels that a
// larger font would outgrow: the frames are as tall as their contents need,
// so that at 144 dpi the window still fits a 1366 x 768 screen.

#include <QCheckBox>
#include <QDataStream>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QVBoxLayout>

#include "window/folder_tree_view.h"
#include "window/fonts.h"
#include "window/labeled_line_edit.h"
#include "window/main_window.h"
#include "window/pill_button.h"

namespace ortholay {

namespace {

constexpr int kProgressBarHeight = 16;
// The designed widths of the left area, the tree and the list; what the
// window gains beyond them the splitters share out in the same proportions.
constexpr int kLeftAreaWidth = 537;
constexpr int kRightAreaWidth = 365;
constexpr int kTreeWidth = 271;
constexpr int kListWidth = 262;

QVBoxLayout* Column(int spacing = 0) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A label over a pane (the tree, the list, the document), its buddy.
QLabel* PaneLabel(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(buddy->objectName() + QStringLiteral("Label"));
    label->setBuddy(buddy);
    label->setFont(PMingFont(13));
    return label;
}

// A pane of a splitter: its label above the control.
QWidget* LabeledPane(QLabel* label, QWidget* control) {
    auto* pane = new QWidget;
    QVBoxLayout* column = Column(3);
    column->addWidget(label);
    column->addWidget(control, 1);
    pane->setLayout(column);
    return pane;
}

}  // namespace

void MainWindow::arrangeControls() {
    // The settings frame: two columns, as designed; the left one holds the
    // title, the two options and the cut sizes, the right one the href
    // prefix, the output options and the tick buttons.
    QBoxLayout* left = Column();
    left->addLayout(titleEdit->layoutWithLabel());
    left->addSpacing(14);
    left->addWidget(convertCheck);
    left->addSpacing(14);
    left->addWidget(cutCheck);
    left->addSpacing(14);
    auto* cutSizes = new QHBoxLayout;
    cutSizes->setSpacing(7);
    cutSizes->addLayout(cutWidthEdit->layoutWithLabel(), 1);
    cutSizes->addLayout(cutHeightEdit->layoutWithLabel(), 1);
    left->addLayout(cutSizes);
    left->addStretch(1);

    // The boxes as narrow as a short choice, wider with the frame: their
    // longest choices would otherwise widen the left area beyond a small
    // screen's room.
    for (QComboBox* box : {formatCombo, gridCombo}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(12);
    }
    // A choice longer than the box shows from its start, not its end.
    const auto showStart = [this] { gridCombo->lineEdit()->setCursorPosition(0); };
    connect(gridCombo, &QComboBox::currentIndexChanged, this, showStart);
    showStart();
    auto* options = new QGridLayout(outputBox);
    options->setContentsMargins(8, 4, 8, 6);
    options->setHorizontalSpacing(4);
    options->setVerticalSpacing(6);
    options->addWidget(optionLabels_[0], 0, 0);
    options->addWidget(formatCombo, 0, 1);
    options->addWidget(optionLabels_[1], 1, 0);
    options->addWidget(gridCombo, 1, 1);
    options->addWidget(pyramidCheck, 2, 0, 1, 2);
    options->addWidget(northUpCheck, 3, 0, 1, 2);
    options->setColumnStretch(1, 1);

    auto* tickButtons = new QHBoxLayout;
    tickButtons->setSpacing(0);
    // Side by side as designed, the gaps given up first when room is short.
    tickButtons->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    tickButtons->addWidget(tickAllButton);
    tickButtons->addSpacerItem(new QSpacerItem(47, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    tickButtons->addWidget(untickAllButton);
    tickButtons->addStretch(1);

    QBoxLayout* right = Column();
    right->addLayout(hrefPrefixEdit->layoutWithLabel());
    right->addSpacing(8);
    right->addWidget(outputBox);
    right->addSpacing(8);
    right->addLayout(tickButtons);
    right->addStretch(1);

    auto* settings = new QHBoxLayout(settingsBox);
    settings->setContentsMargins(8, 8, 8, 8);
    settings->setSpacing(16);
    settings->addLayout(left, 1);
    settings->addLayout(right, 1);
    settingsBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    // The left area: the settings frame over the tree and the list, side by
    // side in a splitter.
    folderTreeLabel_ = PaneLabel(QStringLiteral("資料夾(&D)"), folderTree, folderBox);
    worldFileListLabel_ = PaneLabel(QStringLiteral("世界檔(&J)"), worldFileList, folderBox);
    folderSplitter_ = new QSplitter(Qt::Horizontal, folderBox);
    folderSplitter_->setObjectName(QStringLiteral("folderSplitter"));
    folderSplitter_->setChildrenCollapsible(false);
    folderSplitter_->addWidget(LabeledPane(folderTreeLabel_, folderTree));
    folderSplitter_->addWidget(LabeledPane(worldFileListLabel_, worldFileList));
    folderSplitter_->setStretchFactor(0, 1);
    folderSplitter_->setStretchFactor(1, 1);
    folderSplitter_->setSizes({kTreeWidth, kListWidth});
    folderSplitter_->setHandleWidth(4);

    QBoxLayout* folderArea = Column();
    folderArea->setContentsMargins(2, 15, 2, 2);
    folderArea->addWidget(settingsBox);
    folderArea->addSpacing(4);
    folderArea->addWidget(folderSplitter_, 1);
    folderBox->setLayout(folderArea);

    // The right area: the document above the run and save buttons, which
    // stand centred under it; the cancel and open buttons, right of them,
    // keep their room while hidden, so that nothing moves when they show.
    documentLabel_ = PaneLabel(QStringLiteral("文件(&K)"), documentView, documentBox);
    for (QWidget* button : {cancelButton, openButton}) {
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
    }
    auto* buttons = new QGridLayout;
    buttons->setHorizontalSpacing(8);
    buttons->setVerticalSpacing(15);
    buttons->addWidget(runButton, 0, 0);
    buttons->addWidget(cancelButton, 0, 1);
    buttons->addWidget(saveButton, 1, 0);
    buttons->addWidget(openButton, 1, 1);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch(1);
    // As wide as the cancel button and its gap, so that the run and save
    // buttons stand in the middle; given up first when room is short.
    buttonRow->addSpacerItem(new QSpacerItem(84, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    buttonRow->addLayout(buttons);
    buttonRow->addStretch(1);

    QBoxLayout* documentArea = Column();
    documentArea->setContentsMargins(8, 2, 12, 17);
    documentArea->addWidget(documentLabel_);
    documentArea->addSpacing(3);
    documentArea->addWidget(documentView, 1);
    documentArea->addSpacing(23);
    documentArea->addLayout(buttonRow);
    documentBox->setLayout(documentArea);

    // The window: the two areas in a splitter, the progress bar below.
    areaSplitter_ = new QSplitter(Qt::Horizontal, this);
    areaSplitter_->setObjectName(QStringLiteral("areaSplitter"));
    areaSplitter_->setChildrenCollapsible(false);
    areaSplitter_->setHandleWidth(2);
    areaSplitter_->addWidget(folderBox);
    areaSplitter_->addWidget(documentBox);
    areaSplitter_->setStretchFactor(0, 1);
    areaSplitter_->setStretchFactor(1, 1);
    areaSplitter_->setSizes({kLeftAreaWidth, kRightAreaWidth});

    // Short enough for a 1366 x 768 screen at 144 dpi, tall enough to work in.
    folderTree->setMinimumHeight(100);
    worldFileList->setMinimumHeight(100);
    documentView->setMinimumHeight(200);
    progressBar->setFixedHeight(kProgressBarHeight);
    QBoxLayout* window = Column();
    window->addWidget(areaSplitter_, 1);
    window->addWidget(progressBar);
    setLayout(window);
}

// The path line lies over the top of the tree and the list, across the
// left area.
void MainWindow::placePathLine() {
    if (folderTree == nullptr || pathLine == nullptr) {
        return;
    }
    const QPoint treeTop = folderTree->mapTo(folderBox, QPoint(0, 0));
    const QRect area = folderBox->contentsRect();
    pathLine->setGeometry(area.left() + 2, treeTop.y(), area.width() - 4, pathLine->sizeHint().height());
}

QByteArray MainWindow::saveSplitterState() const {
    QByteArray state;
    QDataStream stream(&state, QIODevice::WriteOnly);
    stream << areaSplitter_->saveState() << folderSplitter_->saveState();
    return state;
}

void MainWindow::restoreSplitterState(const QByteArray& state) {
    if (state.isEmpty()) {
        return;
    }
    QDataStream stream(state);
    QByteArray area;
    QByteArray folder;
    stream >> area >> folder;
    if (stream.status() == QDataStream::Ok) {
        areaSplitter_->restoreState(area);
        folderSplitter_->restoreState(folder);
    }
}

}  // namespace ortholay
