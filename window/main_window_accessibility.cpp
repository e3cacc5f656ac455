// The main window from the keyboard and through assistive technology: every
// control has an accessible name (a screen reader says "標題", not "edit"),
// every label is its control's buddy and carries a mnemonic (Alt and the
// letter in brackets), and Tab goes from the top of the window down, left
// before right.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>

#include "window/folder_tree_view.h"
#include "window/labeled_line_edit.h"
#include "window/main_window.h"
#include "window/map_pane.h"
#include "window/map_tabs.h"
#include "window/map_view.h"
#include "window/pill_button.h"

namespace ortholay {

void MainWindow::setUpAccessibility() {
    // Names for the controls whose label is not their own text: a label
    // beside them (its text without the mnemonic), or what they are.
    const auto nameAfterLabel = [](QWidget* control, const QLabel* label) {
        control->setAccessibleName(TextWithoutMnemonic(label->text()));
    };
    nameAfterLabel(formatCombo, optionLabels_[0]);
    nameAfterLabel(gridCombo, optionLabels_[1]);
    nameAfterLabel(folderTree, folderTreeLabel_);
    nameAfterLabel(worldFileList, worldFileListLabel_);
    nameAfterLabel(documentView, documentLabel_);
    folderTree->setAccessibleDescription(QStringLiteral("選擇存放航照與世界檔的資料夾"));
    worldFileList->setAccessibleDescription(QStringLiteral("資料夾中的世界檔，勾選要發布的項目"));
    documentView->setAccessibleDescription(QStringLiteral("執行後產生的 KML 文件，可以編輯"));
    progressBar->setAccessibleName(QStringLiteral("進度"));
    pathLine->setAccessibleName(QStringLiteral("資料夾路徑"));
    settingsBox->setAccessibleName(QStringLiteral("設定"));
    outputBox->setAccessibleName(QStringLiteral("輸出"));
    // The check boxes and buttons are named by their captions; the caption
    // read without its mnemonic.
    for (QAbstractButton* button :
         std::initializer_list<QAbstractButton*>{convertCheck, cutCheck, pyramidCheck, northUpCheck, tickAllButton,
                                                 untickAllButton, runButton, saveButton, cancelButton,
                                                 openButton}) {
        button->setAccessibleName(TextWithoutMnemonic(button->text()));
    }
    for (QWidget* control : std::initializer_list<QWidget*>{formatCombo, gridCombo, pyramidCheck, northUpCheck}) {
        control->setAccessibleDescription(control->toolTip());
    }

    // The labels themselves read without the letter of their mnemonic:
    // "格式", not "格式(F)".
    for (QLabel* label : findChildren<QLabel*>()) {
        if (label->buddy() != nullptr) {
            label->setAccessibleName(TextWithoutMnemonic(label->text()));
        }
    }

    // Keyboard order: the settings frame in reading order, then the tree and
    // the list below it, then the document and its buttons.
    QWidget* const order[] = {
        titleEdit,     hrefPrefixEdit, convertCheck,    cutCheck,      cutWidthEdit,
        cutHeightEdit, formatCombo,    gridCombo,       pyramidCheck,  northUpCheck,    tickAllButton,
        untickAllButton, folderTree,   worldFileList,   documentView,  runButton,
        cancelButton,  saveButton,     openButton,
    };
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    // The map shares the document's place: whichever of the two is shown
    // comes between the document's label and the run button.
    if (mapTabs != nullptr) {
        setTabOrder(documentView, mapTabs->pane()->view());
        setTabOrder(mapTabs->pane()->view(), runButton);
    }
    // The keyboard starts at the top, on the title.
    titleEdit->setFocus();
}

}  // namespace ortholay
