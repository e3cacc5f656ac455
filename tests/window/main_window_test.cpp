// The main window: its controls as designed, the folder listing, tick all
// and untick all, the folder tree, and the conversion run on its worker.

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <optional>

#include "run/conversion_run.h"
#include "window/labeled_line_edit.h"
#include "window/document_text.h"
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/main_window.h"
#include "app_test_support.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

// The folder that the tree shows as a folder of `parent` named `name`.
QStringList ChildNames(ortholay::FolderTreeView& tree, const QString& folder) {
    QStringList names;
    // The rows below the folder's index, in the order the tree's model holds them. Column 0
    // carries each folder's name.
    const QModelIndex parent = tree.indexOfPath(folder);
    for (int row = 0; row < tree.model()->rowCount(parent); ++row) {
        names << tree.model()->index(row, 0, parent).data().toString();
    }
    return names;
}

// Waits until the tree has read the folders inside `folder`.
bool WaitForFolder(ortholay::FolderTreeView& tree, const QString& folder, int expectedChildren) {
    // Polls for up to 20 s. The count must match exactly, so a folder holding more children than
    // expected waits out the full time and returns false.
    return QTest::qWaitFor(
        [&] { return tree.model()->rowCount(tree.indexOfPath(folder)) == expectedChildren; },
        20000);
}

// Walks the focus ring from the folder tree until it comes back around, keeping the widgets that
// accept Tab. A disabled widget is still kept, since only its focus policy is read. The limit of
// 50 stops a ring that never returns to the tree.
QList<QWidget*> FocusChain(MainWindow& form) {
    QList<QWidget*> chain;
    QWidget* widget = form.folderTree;
    do {
        // An editable box's own line is part of the box, not a stop of its own.
        const bool boxLine = qobject_cast<QComboBox*>(widget->parentWidget()) != nullptr;
        // A bitwise test, so StrongFocus and WheelFocus, which include the Tab bit, count as well.
        if ((widget->focusPolicy() & Qt::TabFocus) && !boxLine) {
            chain << widget;
        }
        widget = widget->nextInFocusChain();
    } while (widget != form.folderTree && chain.size() < 50);
    return chain;
}

}  // namespace

// Each test slot gets a fresh recorder and a fresh shown window from init. Anything a test creates
// on disk lives in its own QTemporaryDir.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The tree's order is the locale's: these tests sort as in English.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // Puts the process back on the system locale, so later code does not inherit the English sort
    // order.
    void cleanupTestCase() { QLocale::setDefault(QLocale::system()); }

    // The recorder is made before the form, so a message raised while the window is built is
    // recorded instead of shown.
    void init() {
        recorder_ = std::make_unique<MessageRecorder>();
        form_ = std::make_unique<MainWindow>();
        form_->show();
        // Waiting until the window is exposed lets the layout settle before any geometry is read.
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    // The form goes first, so anything it reports while it is torn down still reaches the
    // recorder. The recorder then restores the earlier hooks.
    void cleanup() {
        form_.reset();
        recorder_.reset();
    }

    // ---- the window as designed ------------------------------------------

    void designedControls_data() {
        // Geometry in Qt is relative to the parent widget. titleEdit's 8, 24 is therefore measured
        // inside its frame, not from the window's corner.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        // An empty text is never compared for controls that are neither line edits nor buttons,
        // such as the bar and the frames.
        QTest::newRow("progressBar") << "progressBar" << QRect(0, 650, 902, 16) << "";
        QTest::newRow("folderBox") << "folderBox" << QRect(0, 0, 537, 650) << "";
        QTest::newRow("settingsBox") << "settingsBox" << QRect(2, 15, 533, 226) << "";
        QTest::newRow("titleEdit") << "titleEdit" << QRect(8, 24, 233, 21) << "92年台北東區航照";
        QTest::newRow("hrefPrefixEdit") << "hrefPrefixEdit" << QRect(288, 24, 217, 21) << "/";
        QTest::newRow("cutWidthEdit") << "cutWidthEdit" << QRect(8, 144, 121, 21) << "800";
        QTest::newRow("cutHeightEdit") << "cutHeightEdit" << QRect(136, 144, 121, 21) << "800";
        QTest::newRow("tickAllButton") << "tickAllButton" << QRect(288, 176, 81, 33) << "全選";
        QTest::newRow("untickAllButton") << "untickAllButton" << QRect(416, 176, 81, 33) << "全不選";
        QTest::newRow("folderTree") << "folderTree" << QRect(2, 241, 271, 407) << "";
        QTest::newRow("worldFileList") << "worldFileList" << QRect(273, 241, 262, 407) << "";
        QTest::newRow("documentBox") << "documentBox" << QRect(537, 0, 365, 650) << "";
        QTest::newRow("documentView") << "documentView" << QRect(8, 16, 345, 513) << "";
        QTest::newRow("runButton") << "runButton" << QRect(120, 552, 153, 33)
                                         << "執行 按我就對了";
        QTest::newRow("saveButton") << "saveButton" << QRect(120, 600, 153, 33)
                                         << "按我將結果存檔";
        QTest::newRow("cancelButton") << "cancelButton" << QRect(281, 552, 76, 33) << "取消";
        QTest::newRow("openButton") << "openButton" << QRect(281, 600, 76, 33) << "開啟";
    }

    void designedControls() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        // findChild searches every level below the window by object name, so nested controls are
        // found as well.
        auto* control = form_->findChild<QWidget*>(name);
        QVERIFY2(control != nullptr, qPrintable(name));
        QCOMPARE(control->geometry(), geometry);
        // Only line edits and buttons have their text compared. For other kinds of controls the
        // text column is ignored.
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            QCOMPARE(edit->text(), text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            QCOMPARE(button->text(), text);
        }
    }

    void designedWindow() {
        // 902 is folderBox's 537 plus documentBox's 365, and 666 is the frames' 650 plus the
        // 16-pixel progress bar.
        QCOMPARE(form_->size(), QSize(902, 666));
        QCOMPARE(form_->pos(), QPoint(143, 100));
        QCOMPARE(form_->font().families().first(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(form_->font().pixelSize(), 11);
        QVERIFY(form_->windowTitle().contains(QStringLiteral("KML")));
        QCOMPARE(form_->progressBar->minimum(), 0);
        QCOMPARE(form_->progressBar->maximum(), 100);
        QCOMPARE(form_->progressBar->value(), 0);
        QVERIFY(!form_->convertCheck->isChecked());
        QVERIFY(!form_->cutCheck->isChecked());
        QCOMPARE(form_->convertCheck->text(), QStringLiteral("是否將TWD97之TM2轉成WGS84經緯度"));
        QCOMPARE(form_->cutCheck->text(), QStringLiteral("是否將影像進行多張裁切,以利最佳效果"));
        QCOMPARE(form_->convertCheck->font().families().first(), QStringLiteral("新細明體"));
        QCOMPARE(form_->convertCheck->font().pixelSize(), 13);
        QVERIFY(form_->documentView->toPlainText().isEmpty());
        QCOMPARE(form_->documentView->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(form_->folderTree->font().families().first(), QStringLiteral("新細明體"));
        QCOMPARE(form_->folderTree->font().pixelSize(), 12);
        QCOMPARE(form_->folderTree->indentation(), 19);
        QVERIFY(!form_->folderTree->rootIsDecorated());
    }

    // Larger than designed, the document, the tree and the list take the
    // new space; smaller, the window stops at a size that keeps every
    // control whole.
    void layoutFollowsTheSize_data() {
        // grows holds only where both sides exceed the designed 902 x 666. The smaller requests
        // are held up by the window's minimum size.
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<bool>("grows");
        QTest::newRow("designed") << QSize(902, 666) << false;
        QTest::newRow("maximised on 1920 x 1080") << QSize(1920, 1050) << true;
        QTest::newRow("a little wider") << QSize(1000, 700) << true;
        QTest::newRow("640 x 480") << QSize(640, 480) << false;
        QTest::newRow("tiny") << QSize(50, 50) << false;
    }

    void layoutFollowsTheSize() {
        QFETCH(QSize, requested);
        QFETCH(bool, grows);
        form_->resize(requested);
        QCoreApplication::processEvents();
        const QSize size = form_->size();
        // expandedTo takes the larger value on each side. 50 x 50 ends at the minimum size, while
        // 1000 x 700 is kept as asked.
        QCOMPARE(size, requested.expandedTo(form_->minimumSize()));
        // The bar fills the bottom 16 rows across the full width. At 1000 x 700 that is QRect(0,
        // 684, 1000, 16).
        QCOMPARE(form_->progressBar->geometry(), QRect(0, size.height() - 16, size.width(), 16));
        // QRect::right is x + width - 1, so right() + 1 is the first column past the frame. The
        // two frames meet with no gap.
        QCOMPARE(form_->folderBox->geometry().right() + 1, form_->documentBox->x());
        QCOMPARE(form_->documentBox->geometry().right() + 1, size.width());
        // Every control whole inside its frame, none over another.
        for (QWidget* frame : {form_->folderBox, form_->documentBox, form_->settingsBox}) {
            // Only direct children are checked against each frame. settingsBox, itself a child of
            // folderBox, gets its own pass for the controls inside it.
            const QList<QWidget*> controls = frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
            for (QWidget* control : controls) {
                // Hidden and unnamed children, such as labels without object names, are left out
                // of both the containment and the overlap checks.
                if (control->isHidden() || control->objectName().isEmpty()) {
                    continue;
                }
                QVERIFY2(frame->rect().contains(control->geometry()), qPrintable(control->objectName()));
                for (QWidget* other : controls) {
                    if (other != control && !other->isHidden() && !other->objectName().isEmpty()) {
                        // Every visible named pair is compared, each pair from both sides, so an
                        // overlap is reported under the first control's name.
                        QVERIFY2(!control->geometry().intersects(other->geometry()),
                                 qPrintable(control->objectName() + " over " + other->objectName()));
                    }
                }
            }
        }
        // The cancel button is hidden outside a run, so the loop above skips it. Its place inside
        // the document frame is checked here directly.
        const QRect cancel = form_->cancelButton->geometry();
        QVERIFY(form_->documentBox->rect().contains(cancel));
        QVERIFY(!cancel.intersects(form_->runButton->geometry()));
        QVERIFY(!cancel.intersects(form_->documentView->geometry()));
        QVERIFY(form_->documentView->height() >= 200);
        QVERIFY(form_->folderTree->height() >= 100);
        if (grows) {
            // At 1000 x 700 the extra space is 98 wide and 34 high. The three widths must sum to
            // 345 + 271 + 262 + 98 = 976, and the document grows to 547 rows, the tree to 441.
            const int extraWidth = size.width() - 902;
            const int extraHeight = size.height() - 666;
            QCOMPARE(form_->documentView->width() + form_->folderTree->width() +
                         form_->worldFileList->width(),
                     345 + 271 + 262 + extraWidth);
            QVERIFY(form_->documentView->width() > 345 && form_->folderTree->width() > 271 &&
                    form_->worldFileList->width() > 262);
            QCOMPARE(form_->documentView->height(), 513 + extraHeight);
            QCOMPARE(form_->folderTree->height(), 407 + extraHeight);
            // The settings frame keeps its designed size however much the window grows.
            QCOMPARE(form_->settingsBox->size(), QSize(533, 226));
            // The buttons stay below the document, as far from the bottom.
            QCOMPARE(form_->saveButton->geometry().bottom(),
                     form_->documentBox->height() - 18);
        }
    }

    // above is true for the two captions drawn over their boxes and false for the two cut-size
    // captions drawn under them.
    void labelsSitAboveOrBelowTheirBoxes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("above");
        QTest::addColumn<QString>("family");
        QTest::newRow("titleEdit") << "titleEdit" << "標題" << true << "細明體";
        QTest::newRow("hrefPrefixEdit") << "hrefPrefixEdit" << "路徑(可自行修改成URL)" << true << "細明體";
        QTest::newRow("cutWidthEdit") << "cutWidthEdit" << "裁切寬度" << false << "新細明體";
        QTest::newRow("cutHeightEdit") << "cutHeightEdit" << "裁切高度" << false << "新細明體";
    }

    void labelsSitAboveOrBelowTheirBoxes() {
        QFETCH(QString, name);
        QFETCH(QString, label);
        QFETCH(bool, above);
        QFETCH(QString, family);
        auto* edit = form_->findChild<ortholay::LabeledLineEdit*>(name);
        QVERIFY(edit != nullptr);
        const QLabel* caption = edit->label();
        QCOMPARE(caption->text(), label);
        QCOMPARE(caption->font().families().first(), family);
        QCOMPARE(caption->font().pixelSize(), 13);
        QCOMPARE(caption->x(), edit->x());
        if (above) {
            // bottom() + 1 is the first row below the caption, and 3 more is the gap. A caption at
            // y 5 with height 16 has bottom 20, which puts its box at y 24.
            QCOMPARE(caption->geometry().bottom() + 1 + 3, edit->y());
        } else {
            QCOMPARE(caption->y(), edit->geometry().bottom() + 1 + 3);
        }
        // The whole caption is shown.
        QVERIFY(caption->width() >= caption->sizeHint().width());
        // Besides being wide enough, the caption must lie wholly inside its parent, so no part of
        // it is clipped off.
        QVERIFY(caption->parentWidget()->rect().contains(caption->geometry()));
    }

    // Both check boxes must be at least as wide as their text needs and lie inside the settings
    // frame, so their captions are shown whole.
    void checkBoxCaptionsAreNotCut() {
        for (QCheckBox* box : {form_->convertCheck, form_->cutCheck}) {
            QVERIFY(box->width() >= box->sizeHint().width());
            QVERIFY(form_->settingsBox->rect().contains(box->geometry()));
        }
    }

    // FocusChain reads focus policies only, so the list holds pyramidCheck even while it is greyed
    // out. The real Tab order below skips it.
    void keyboardOrder() {
        const QList<QWidget*> expected = {
            form_->folderTree,  form_->worldFileList,   form_->titleEdit,
            form_->hrefPrefixEdit,    form_->convertCheck,       form_->cutCheck,
            form_->cutWidthEdit,    form_->cutHeightEdit,    form_->formatCombo,
            form_->gridCombo,       form_->pyramidCheck,       form_->tickAllButton,
            form_->untickAllButton, form_->documentView,           form_->runButton,
            form_->cancelButton,    form_->saveButton, form_->openButton,
        };
        QCOMPARE(FocusChain(*form_), expected);
        // Tab goes through the editable source-grid box as one stop, and
        // past the pyramid box while the classic format greys it out.
        form_->formatCombo->setFocus();
        // The key goes to whichever widget holds the focus, as a real key press would.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(form_->gridCombo->hasFocus());
        // In the starting format, pyramidCheck is disabled, so a second Tab jumps from the grid
        // box straight to the tick-all button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(form_->tickAllButton->hasFocus());
        // Index 1 is a format that enables pyramidCheck, so two Tabs from the format box now stop
        // on it.
        form_->formatCombo->setCurrentIndex(1);
        form_->formatCombo->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(form_->pyramidCheck->hasFocus());
        // With tabChangesFocus set, Tab in the document moves on instead of typing a tab
        // character.
        QVERIFY(form_->documentView->tabChangesFocus());
    }

    // Tab reaches the buttons and Space presses them; a click with the
    // mouse leaves the focus where it was.
    void pillButtonsTakeTheFocusFromTheKeyboardOnly() {
        // One photograph gives the run something to publish. The single cancel queued for the
        // dialog answers the save button's click after that run.
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        UseScriptedSaveDialog(*form_)->ChooseNext(std::nullopt);
        for (ortholay::PillButton* button : {form_->untickAllButton, form_->tickAllButton,
                                              form_->runButton, form_->saveButton}) {
            // TabFocus without ClickFocus is what lets the mouse click leave the focus on
            // titleEdit.
            QCOMPARE(button->focusPolicy(), Qt::TabFocus);
            form_->titleEdit->setFocus();
            QTest::mouseClick(button, Qt::LeftButton);
            QVERIFY(!button->hasFocus());
            // For the buttons that start no run this returns at once. After runButton it waits for
            // the run, so saveButton has a document to save.
            QVERIFY(WaitForRun(*form_));
        }
        // The default format greys out pyramidCheck, so one Tab from the grid box reaches the
        // tick-all button.
        form_->gridCombo->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(form_->tickAllButton->hasFocus());
        form_->worldFileList->item(0)->setCheckState(Qt::Unchecked);
        // Space presses the focused button, re-ticking the one entry that was just unticked.
        QTest::keyClick(form_->tickAllButton, Qt::Key_Space);
        QCOMPARE(ListTicks(*form_), std::vector<bool>{true});
        QTest::keyClick(form_->tickAllButton, Qt::Key_Tab);
        QVERIFY(form_->untickAllButton->hasFocus());
        // Return presses the untick-all button as well.
        QTest::keyClick(form_->untickAllButton, Qt::Key_Return);
        QCOMPARE(ListTicks(*form_), std::vector<bool>{false});
        // From the document, Tab goes on to the run button.
        form_->documentView->setFocus();
        QTest::keyClick(form_->documentView, Qt::Key_Tab);
        QVERIFY(form_->runButton->hasFocus());
        // No tab character may land in the document on the way to the run button.
        QVERIFY(!form_->documentView->toPlainText().contains('\t'));
        QVERIFY(recorder_->messages().empty());
    }

    // Both save chords are expected to open the save dialog. Each row's second column names the
    // effect the keys should have.
    void shortcuts_data() {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<QString>("does");
        QTest::newRow("F5") << QKeySequence(Qt::Key_F5) << "run";
        QTest::newRow("Ctrl+R") << QKeySequence(Qt::CTRL | Qt::Key_R) << "refresh";
        QTest::newRow("Ctrl+S") << QKeySequence(Qt::CTRL | Qt::Key_S) << "save";
        QTest::newRow("Ctrl+Shift+S") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S) << "save";
        QTest::newRow("Ctrl+Shift+A") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A) << "tick all";
        QTest::newRow("Ctrl+Shift+N") << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N) << "untick all";
    }

    // The keys are pressed twice, once with each control focused, hence two cancels queued for the
    // two save dialogs. Unticking a01 lets a run prove it read the ticks, since only a02 is then
    // published.
    void shortcuts() {
        QFETCH(QKeySequence, keys);
        QFETCH(QString, does);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        WritePhoto(scratch.path(), "a02");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(*form_);
        dialog->ChooseNext(std::nullopt);
        dialog->ChooseNext(std::nullopt);
        form_->worldFileList->item(0)->setCheckState(Qt::Unchecked);
        // Something to save (an empty text area has nothing).
        form_->documentView->setPlainText("<kml/>");
        QSignalSpy runs(form_.get(), &MainWindow::runFinished);
        // From any control of the window, a text box included.
        for (QWidget* from : {static_cast<QWidget*>(form_->worldFileList),
                              static_cast<QWidget*>(form_->titleEdit)}) {
            from->setFocus();
            // The keys are sent to the window while `from` holds the focus, to show they are not
            // swallowed by a text box.
            QTest::keySequence(form_.get(), keys);
            if (does == "run") {
                // A short run may already be over by the time this check runs, so a finished
                // signal counts as much as a run still going.
                QVERIFY(form_->isRunning() || runs.size() > 0);
                QVERIFY(WaitForRun(*form_));
                QVERIFY(form_->documentView->toPlainText().contains("a02"));
            }
        }
        // The refresh keys were already pressed twice with nothing new on disk. A third press
        // after a00 is written must list it first in name order, ticked, while a01 stays unticked.
        if (does == "refresh") {
            // A world file that appeared is listed, ticked; the others keep
            // their tick.
            WritePhoto(scratch.path(), "a00");
            QTest::keySequence(form_.get(), keys);
            QCOMPARE(ListItems(*form_), (QStringList{"a00.jgw", "a01.jgw", "a02.jgw"}));
            QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, false, true}));
            // A refresh starts no run and raises no message.
            QVERIFY(runs.isEmpty());
            QVERIFY(recorder_->messages().empty());
            return;
        }
        if (does == "save") {
            // Two is one dialog per pass of the loop. Every other action must not open the dialog
            // at all.
            QCOMPARE(dialog->openedWith().size(), 2);
        } else {
            QCOMPARE(dialog->openedWith().size(), 0);
        }
        if (does == "tick all") {
            QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true}));
        } else if (does == "untick all") {
            QCOMPARE(ListTicks(*form_), (std::vector<bool>{false, false}));
        } else {
            // A run, like a save, leaves the ticks as set: a01 off and a02 on.
            QCOMPARE(ListTicks(*form_), (std::vector<bool>{false, true}));
        }
        QVERIFY(recorder_->messages().empty());
    }

    // A click on an item's box makes the item current, so Space then
    // toggles that very item.
    void clickOnABoxMakesItsItemCurrent() {
        // Three photographs, all listed ticked. The click lands on the third while the first is
        // current.
        QTemporaryDir scratch;
        for (const char* name : {"a01", "a02", "a03"}) {
            WritePhoto(scratch.path(), name);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        QListWidget* list = form_->worldFileList;
        list->setCurrentRow(0);
        const QRect row = list->visualItemRect(list->item(2));
        // Eight pixels in from the row's left edge hits the item's check box rather than its text,
        // so the click unticks a03.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(row.left() + 8, row.center().y()));
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true, false}));
        QCOMPARE(list->currentRow(), 2);
        QVERIFY(list->hasFocus());
        // Space now toggles a03, the item the click made current, ticking it again.
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true, true}));
        // Up moves to a02, and Space unticks that one instead.
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Space);
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, false, true}));
    }

    // The greyed half of the picture is drawn while a button is disabled:
    // the run button's green triangle is gone then.
    void pillButtonsShowTheirGreyedPictureWhenDisabled() {
        // Looks for an exact match with the colour 0, 128, 0 anywhere in the image. Any other
        // shade of green does not count.
        const auto hasGreenPicturePixel = [](const QImage& image) {
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixelColor(x, y) == QColor(0, 128, 0)) {
                        return true;
                    }
                }
            }
            return false;
        };
        ortholay::PillButton* button = form_->runButton;
        // grab renders the button as it currently looks, so the disabled state shows in the second
        // image.
        QVERIFY(hasGreenPicturePixel(button->grab().toImage()));
        button->setEnabled(false);
        QVERIFY(!hasGreenPicturePixel(button->grab().toImage()));
        // The picture returned for true is 16 x 16 and differs pixel for pixel from the one
        // returned for false.
        QCOMPARE(button->picture(true).size(), QSize(16, 16));
        QVERIFY(button->picture(true).toImage() != button->picture(false).toImage());
    }

    // ---- start-up ---------------------------------------------------------

    void startsOnTheRootExpandedAndSelected() {
        // The window opens on "/". Its index must exist and have no parent, making it a top-level
        // row of the tree.
        const QModelIndex root = form_->folderTree->indexOfPath("/");
        QVERIFY(root.isValid());
        QVERIFY(!root.parent().isValid());
        QVERIFY(form_->folderTree->isExpanded(root));
        QVERIFY(!root.data(Qt::DecorationRole).value<QIcon>().isNull());
        QCOMPARE(form_->folderTree->path(), QStringLiteral("/"));
        QCOMPARE(form_->hrefPrefixEdit->text(), QStringLiteral("/"));
        // The root's own world files, as an independent listing finds them.
        QStringList expected = QDir("/").entryList(
            {"*.jgw"}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDir::Name | QDir::IgnoreCase);
        QCOMPARE(ListItems(*form_), expected);
    }

    // ---- the folder listing -----------------------------------------------

    void listing_data() {
        // In the first row, only names ending in ".jgw", in any letter case, are taken.
        // "d.jgw.txt" and "e.jgwx" are left out, while the folder "old.jgw" is kept. ".hidden.jgw"
        // sorts first because a dot comes before any letter.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("letter case is ignored, folders and hidden entries count")
            << QStringList{"b.jgw", "A.JGW", "a.jpg", ".hidden.jgw", "c.Jgw", "d.jgw.txt", "e.jgwx"}
            << QStringList{"old.jgw", "sub"}
            << QStringList{".hidden.jgw", "A.JGW", "b.jgw", "c.Jgw", "old.jgw"};
        QTest::newRow("no world files") << QStringList{"a.jpg", "notes.txt"} << QStringList{"x"}
                                        << QStringList{};
        // Two Chinese names that must come out in character order, whatever order they were
        // written in.
        QTest::newRow("Chinese names") << QStringList{"航照二.jgw", "航照一.jgw"} << QStringList{}
                                       << QStringList{"航照一.jgw", "航照二.jgw"};
    }

    void listing() {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, expected);
        QTemporaryDir scratch;
        for (const QString& file : files) {
            // Each file holds just "x": only its name decides whether it is listed.
            WriteFile(scratch.filePath(file), "x");
        }
        for (const QString& folder : folders) {
            QVERIFY(QDir(scratch.path()).mkdir(folder));
        }
        // World files of subfolders are not listed.
        if (folders.contains("sub")) {
            // A world file one level down must not appear in the list of the folder above.
            WriteFile(scratch.filePath("sub/deeper.jgw"), "x");
        }

        // A prefix typed by hand is replaced by the selected folder's path plus "/" as soon as the
        // folder is selected.
        form_->hrefPrefixEdit->setText("edited by hand");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        QCOMPARE(form_->folderTree->path(), scratch.path());
        QCOMPARE(ListItems(*form_), expected);
        // Every listed entry starts ticked.
        QCOMPARE(ListTicks(*form_), std::vector<bool>(static_cast<std::size_t>(expected.size()), true));
        QCOMPARE(form_->hrefPrefixEdit->text(), scratch.path() + "/");
        QVERIFY(recorder_->messages().empty());
    }

    void listingStartsAfreshOnEverySelection() {
        QTemporaryDir first;
        QTemporaryDir second;
        WritePhoto(first.path(), "a01");
        WritePhoto(first.path(), "a02");
        QVERIFY(SelectFolder(*form_, first.path()));
        // Unticking a01 here shows that coming back to the folder later rebuilds the ticks from
        // scratch.
        form_->worldFileList->item(0)->setCheckState(Qt::Unchecked);
        QVERIFY(SelectFolder(*form_, second.path()));
        QVERIFY(ListItems(*form_).isEmpty());
        QCOMPARE(form_->hrefPrefixEdit->text(), second.path() + "/");
        // A file added while the folder is shown does not appear by itself.
        QVERIFY(SelectFolder(*form_, first.path()));
        // The check below runs straight after the write, before any event is handled, so a03 is
        // not listed yet.
        WritePhoto(first.path(), "a03");
        QCOMPARE(ListItems(*form_), (QStringList{"a01.jgw", "a02.jgw"}));
        // Both entries are ticked again, although a01 was unticked before the folder was left.
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true}));
    }

    void tickAllAndUntickAll() {
        QTemporaryDir scratch;
        // Written in the order c, a, b, the entries are listed as a, b, c.
        for (const char* name : {"c", "a", "b"}) {
            WritePhoto(scratch.path(), name);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        // With one entry already unticked, untick all must still clear all three. Tick all then
        // ticks all three, whatever the mix before.
        form_->worldFileList->item(1)->setCheckState(Qt::Unchecked);
        QTest::mouseClick(form_->untickAllButton, Qt::LeftButton);
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{false, false, false}));
        form_->worldFileList->item(2)->setCheckState(Qt::Checked);
        QTest::mouseClick(form_->tickAllButton, Qt::LeftButton);
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true, true}));
        QCOMPARE(ListItems(*form_), (QStringList{"a.jgw", "b.jgw", "c.jgw"}));

        // On an empty list both change nothing.
        QTemporaryDir empty;
        // An empty folder leaves nothing to tick. Both buttons must do nothing there and raise no
        // message.
        QVERIFY(SelectFolder(*form_, empty.path()));
        QTest::mouseClick(form_->tickAllButton, Qt::LeftButton);
        QTest::mouseClick(form_->untickAllButton, Qt::LeftButton);
        QCOMPARE(form_->worldFileList->count(), 0);
        QVERIFY(recorder_->messages().empty());
    }

    // ---- the folder tree --------------------------------------------------

    void treeShowsFoldersOnlyInTextOrder() {
        // Five folders, one of them hidden, plus a world file. The tree is expected to show the
        // four visible folders only.
        QTemporaryDir scratch;
        const QStringList folders = {"file9", "file10", "Beta", "alpha", ".hidden"};
        for (const QString& folder : folders) {
            QVERIFY(QDir(scratch.path()).mkdir(folder));
        }
        WriteFile(scratch.filePath("a.jgw"), "x");
        ortholay::FolderTreeView& tree = *form_->folderTree;
        QVERIFY(SelectFolder(*form_, scratch.path()));
        // Expanding the level starts the tree reading its children, which WaitForFolder then waits
        // for.
        tree.expand(tree.indexOfPath(scratch.path()));
        QVERIFY(WaitForFolder(tree, scratch.path(), 4));
        const QStringList shown = ChildNames(tree, scratch.path());
        // No file, no hidden folder; "file10" before "file9" as a plain text
        // comparison has it (the file model's own order is the reverse).
        QCOMPARE(QSet<QString>(shown.begin(), shown.end()),
                 (QSet<QString>{"file9", "file10", "Beta", "alpha"}));
        // Plain character comparison: '1' comes before '9', so file10 comes before file9, and
        // letter case is ignored, so alpha comes before Beta.
        QVERIFY(shown.indexOf("file10") < shown.indexOf("file9"));
        QVERIFY(shown.indexOf("alpha") < shown.indexOf("Beta"));
        QVERIFY(shown.indexOf("Beta") < shown.indexOf("file10"));
        // The selection stayed where it was.
        QCOMPARE(tree.path(), scratch.path());

        // A level opened later is sorted too, and the levels above stay so.
        QVERIFY(QDir(scratch.path()).mkpath("alpha/z"));
        QVERIFY(QDir(scratch.path()).mkpath("alpha/Y10"));
        QVERIFY(QDir(scratch.path()).mkpath("alpha/Y9"));
        const QString alpha = scratch.filePath("alpha");
        tree.expand(tree.indexOfPath(alpha));
        QVERIFY(WaitForFolder(tree, alpha, 3));
        const QStringList inner = ChildNames(tree, alpha);
        // The deeper level follows the same rule: Y10, then Y9, then z.
        QVERIFY(inner.indexOf("Y10") < inner.indexOf("Y9"));
        QVERIFY(inner.indexOf("Y9") < inner.indexOf("z"));
        // Sorting the new level must not reorder the level above it.
        QCOMPARE(ChildNames(tree, scratch.path()), shown);
    }

    void rightClickLeavesTheSelectionAlone() {
        QTemporaryDir scratch;
        QVERIFY(QDir(scratch.path()).mkdir("one"));
        QVERIFY(QDir(scratch.path()).mkdir("two"));
        WritePhoto(scratch.filePath("one"), "a01");
        ortholay::FolderTreeView& tree = *form_->folderTree;
        // Selecting "one" also makes the tree read the scratch folder's children, which are waited
        // for before "two" is looked up.
        QVERIFY(SelectFolder(*form_, scratch.filePath("one")));
        QVERIFY(WaitForFolder(tree, scratch.path(), 2));
        const QModelIndex two = tree.indexOfPath(scratch.filePath("two"));
        // Scrolling first puts the centre of "two" inside the visible viewport, which the next
        // check confirms before clicking.
        tree.scrollTo(two);
        const QPoint where = tree.visualRect(two).center();
        QVERIFY(tree.viewport()->rect().contains(where));
        QTest::mousePress(tree.viewport(), Qt::RightButton, {}, where);
        QTest::mouseRelease(tree.viewport(), Qt::RightButton, {}, where);
        // The right click must leave both the selection and the listed world files on "one".
        QCOMPARE(tree.path(), scratch.filePath("one"));
        QCOMPARE(ListItems(*form_), QStringList{"a01.jgw"});

        // The menu offers to open the folder and to copy its path.
        std::unique_ptr<QMenu> menu(tree.createFolderMenu(scratch.filePath("two"), nullptr));
        const QList<QAction*> actions = menu->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("在檔案管理員中開啟"));
        QCOMPARE(actions[1]->text(), QStringLiteral("複製路徑"));
        // The copy action puts the clicked folder's path on the clipboard without moving the
        // selection.
        actions[1]->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), scratch.filePath("two"));
        QCOMPARE(tree.path(), scratch.filePath("one"));
    }

    // ---- going to a folder by dropping or typing it --------------------------

    void dropSelectsTheFolder_data() {
        // The web address is refused at drag enter. A missing folder is accepted at drag enter,
        // but the drop leaves the selection on "/", where the window started.
        QTest::addColumn<QString>("dropped");  // %1: the scratch folder
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("selected");
        QTest::newRow("a folder") << "file://%1/sub" << true << "%1/sub";
        QTest::newRow("a file: its folder") << "file://%1/sub/a01.jgw" << true << "%1/sub";
        QTest::newRow("a web address") << "https://example.org/aerial/" << false << "/";
        QTest::newRow("no such folder") << "file://%1/none" << true << "/";
    }

    void dropSelectsTheFolder() {
        QFETCH(QString, dropped);
        QFETCH(bool, accepted);
        QFETCH(QString, selected);
        QTemporaryDir scratch;
        QVERIFY(QDir(scratch.path()).mkdir("sub"));
        WritePhoto(scratch.path() + "/sub", "a01");
        QMimeData data;
        // QString(dropped) makes a copy, because replace edits the string it is called on.
        data.setUrls({QUrl(QString(dropped).replace("%1", scratch.path()))});
        // sendEvent hands both events straight to the window, at the centre of the settings frame.
        const QPoint at = form_->settingsBox->geometry().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form_.get(), &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form_.get(), &drop);
        QCOMPARE(form_->folderTree->path(), QString(selected).replace("%1", scratch.path()));
        // When the selection stays on "/", its list depends on the machine, so it is not compared.
        if (selected != "/") {
            QCOMPARE(ListItems(*form_), QStringList{"a01.jgw"});
            QCOMPARE(form_->hrefPrefixEdit->text(), QString(selected).replace("%1", scratch.path()) + "/");
        }
        QVERIFY(recorder_->messages().empty());
    }

    // Surrounding spaces and a final slash are stripped, a file URL becomes a path, and a file
    // leads to its folder. Only the missing folder raises a message.
    void pathLineGoesToTheFolderTyped_data() {
        QTest::addColumn<QString>("typed");  // %1: the scratch folder
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("message");
        QTest::newRow("a folder") << "%1/sub" << "%1/sub" << "";
        QTest::newRow("with spaces around and a final slash") << "  %1/sub/  " << "%1/sub" << "";
        QTest::newRow("pasted as a file URL") << "file://%1/sub" << "%1/sub" << "";
        QTest::newRow("a file: its folder") << "%1/sub/a01.jpg" << "%1/sub" << "";
        QTest::newRow("no such folder") << "%1/none" << "/" << "找不到資料夾 %1/none";
    }

    void pathLineGoesToTheFolderTyped() {
        QFETCH(QString, typed);
        QFETCH(QString, selected);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        QVERIFY(QDir(scratch.path()).mkdir("sub"));
        WritePhoto(scratch.path() + "/sub", "a01");
        form_->folderTree->setFocus();
        // The line is hidden until Ctrl+L opens it. It then holds the focus and shows the current
        // folder.
        QVERIFY(!form_->pathLine->isVisible());
        QTest::keyClick(form_.get(), Qt::Key_L, Qt::ControlModifier);
        QVERIFY(form_->pathLine->isVisible());
        QVERIFY(form_->pathLine->hasFocus());
        QCOMPARE(form_->pathLine->text(), QStringLiteral("/"));
        // Ctrl+A selects the shown "/" so that the typed text replaces it.
        QTest::keyClick(form_->pathLine, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(form_->pathLine, QString(typed).replace("%1", scratch.path()));
        QTest::keyClick(form_->pathLine, Qt::Key_Return);
        QCOMPARE(form_->folderTree->path(), QString(selected).replace("%1", scratch.path()));
        QCOMPARE(recorder_->texts(),
                 message.isEmpty() ? QStringList{} : QStringList{QString(message).replace("%1", scratch.path())});
        // The line closes after a successful jump and stays open after a failure, so the text can
        // be corrected.
        QCOMPARE(form_->pathLine->isVisible(), !message.isEmpty());
        if (message.isEmpty()) {
            QCOMPARE(ListItems(*form_), QStringList{"a01.jgw"});
        }
    }

    // Esc closes the line without acting on its text: the selection stays on "/" and nothing is
    // reported.
    void pathLineGoesAwayWithEsc() {
        form_->folderTree->setFocus();
        form_->showPathLine();
        QVERIFY(form_->pathLine->isVisible());
        QTest::keyClicks(form_->pathLine, "tmp");
        QTest::keyClick(form_->pathLine, Qt::Key_Escape);
        QVERIFY(!form_->pathLine->isVisible());
        QCOMPARE(form_->folderTree->path(), QStringLiteral("/"));
        QVERIFY(recorder_->messages().empty());
    }

    // ---- the conversion run -----------------------------------------------

    void runShowsTheDocument() {
        // Three photographs with the middle one unticked, so the published document must leave a02
        // out.
        QTemporaryDir scratch;
        for (const char* name : {"a01", "a02", "a03"}) {
            WritePhoto(scratch.path(), name);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->worldFileList->item(1)->setCheckState(Qt::Unchecked);
        form_->titleEdit->setText("航照 & 圖");
        form_->hrefPrefixEdit->setText("http://example.org/aerial/");
        form_->convertCheck->setChecked(true);
        form_->documentView->setPlainText("the last document");
        // Starting the bar at 100 makes the run's reset to 0 show up as the first change the spy
        // records.
        form_->progressBar->setValue(100);
        QSignalSpy positions(form_->progressBar, &QProgressBar::valueChanged);

        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        // Until the run has ended: the last document stays, every input is
        // disabled.
        QVERIFY(form_->isRunning());
        QCOMPARE(form_->documentView->toPlainText(), QStringLiteral("the last document"));
        for (QWidget* input : std::initializer_list<QWidget*>{
                 form_->folderTree, form_->worldFileList, form_->titleEdit,
                 form_->hrefPrefixEdit, form_->convertCheck, form_->cutCheck, form_->cutWidthEdit,
                 form_->cutHeightEdit, form_->tickAllButton, form_->untickAllButton,
                 form_->documentView, form_->runButton, form_->saveButton}) {
            QVERIFY2(!input->isEnabled(), qPrintable(input->objectName()));
        }
        QVERIFY(WaitForRun(*form_));

        // The same settings are run directly through RunConversion. The window's text, turned back
        // into a document, must match that output byte for byte.
        ortholay::RunSettings expected;
        expected.title = "航照 & 圖";
        // Each entry pairs a world-file name with its tick.
        expected.entries = {{"a01.jgw", true}, {"a02.jgw", false}, {"a03.jgw", true}};
        expected.folder = scratch.path().toStdString();
        expected.hrefPrefix = "http://example.org/aerial/";
        expected.convertOption = true;
        const std::string document = ortholay::RunConversion(expected);
        QCOMPARE(ortholay::TextToDocument(*form_->documentView->document()),
                 QByteArray::fromStdString(document));
        // The published link is the href prefix followed by the photograph's name.
        QVERIFY(form_->documentView->toPlainText().contains("http://example.org/aerial/a03.jpg"));
        QVERIFY(!form_->documentView->toPlainText().contains("a02.jpg"));

        QList<int> moves;
        for (const QList<QVariant>& move : positions) {
            moves << move.first().toInt();
        }
        // One step per list entry, the unticked one included: 1/3 gives 33, 2/3 gives 66, then
        // 100.
        QCOMPARE(moves, (QList<int>{0, 33, 66, 100}));
        QVERIFY(form_->runButton->isEnabled());
        QVERIFY(form_->documentView->isEnabled());
        QVERIFY(form_->folderTree->isEnabled());
        QVERIFY(recorder_->messages().empty());
    }

    // Nothing to publish is said, and no run starts: no empty document,
    // the last one kept.
    void runWithNothingTicked_data() {
        // The two cases need two different messages: one for a folder with no world file, one for
        // a list with nothing ticked.
        QTest::addColumn<bool>("worldFiles");
        QTest::addColumn<QString>("message");  // %1: the folder
        QTest::newRow("no world file in the folder") << false << "資料夾 %1 中沒有世界檔（.jgw），沒有可以發布的照片。";
        QTest::newRow("none ticked") << true << "沒有勾選任何世界檔。\n請在清單中勾選要發布的照片，再按執行。";
    }

    void runWithNothingTicked() {
        QFETCH(bool, worldFiles);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        if (worldFiles) {
            WritePhoto(scratch.path(), "a01");
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        // Unticking everything covers both cases, since the folder without world files has nothing
        // to tick anyway.
        form_->untickAllButton->click();
        form_->documentView->setPlainText("the last document");
        QSignalSpy runs(form_.get(), &MainWindow::runFinished);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        // No run starts at all, so the window is not running and no runFinished is emitted.
        QVERIFY(!form_->isRunning());
        QVERIFY(runs.isEmpty());
        // %1 takes the folder, so the message names the folder that was searched.
        QCOMPARE(recorder_->texts(), QStringList{message.arg(scratch.path())});
        QCOMPARE(form_->documentView->toPlainText(), QStringLiteral("the last document"));
    }

    void runFailure_data() {
        // position is where the bar stands after the failure. A failure on the second of two
        // entries leaves it at 50, one on the first at 0. The cut sizes are checked even with the
        // cut option off.
        QTest::addColumn<QString>("cutWidth");
        QTest::addColumn<QString>("cutHeight");
        QTest::addColumn<QString>("broken");    // which photo is spoilt, and how
        QTest::addColumn<QString>("message");   // %1: the folder
        QTest::addColumn<int>("position");
        QTest::newRow("second photograph missing")
            << "800" << "800" << "a02.jpg:missing" << "Cannot open file %1/a02.jpg." << 50;
        QTest::newRow("first world file missing")
            << "800" << "800" << "a01.jgw:missing" << "Cannot open file %1/a01.jgw." << 0;
        QTest::newRow("bad number in the world file")
            << "800" << "800" << "a02.jgw:0.5\n0\n0\n-0.5\n30x5000\n2771000\n"
            << "'30x5000' is not a valid floating point value." << 50;
        QTest::newRow("world file too short")
            << "800" << "800" << "a01.jgw:0.5\n0\n0\n" << "List index out of bounds (4)" << 0;
        // With both sizes bad, the expected message names the height, "12a", not the width.
        QTest::newRow("both cut sizes bad, the height is named")
            << "abc" << "12a" << "" << "'12a' is not a valid integer value." << 0;
        QTest::newRow("bad cut width without the cut option")
            << "abc" << "800" << "" << "'abc' is not a valid integer value." << 0;
    }

    void runFailure() {
        QFETCH(QString, cutWidth);
        QFETCH(QString, cutHeight);
        QFETCH(QString, broken);
        QFETCH(QString, message);
        QFETCH(int, position);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        WritePhoto(scratch.path(), "a02");
        // Spoilt after the listing, so that a missing world file is still
        // on the list.
        QVERIFY(SelectFolder(*form_, scratch.path()));
        if (!broken.isEmpty()) {
            // The part before the first colon is the file to spoil. section(':', 1) keeps
            // everything after it, including any later colons, as the new content.
            const QString file = broken.section(':', 0, 0);
            const QString content = broken.section(':', 1);
            if (content == "missing") {
                QVERIFY(QFile::remove(scratch.filePath(file)));
            } else {
                WriteFile(scratch.filePath(file), content.toUtf8());
            }
        }
        form_->cutWidthEdit->setText(cutWidth);
        form_->cutHeightEdit->setText(cutHeight);
        form_->documentView->setPlainText("the last document");
        // Starting the bar at 100 shows whether the run moved it to the expected position.
        form_->progressBar->setValue(100);

        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(recorder_->texts(), QStringList{QString(message).replace("%1", scratch.path())});
        // Each failure box carries the application's title as its caption.
        QCOMPARE(recorder_->messages().front().caption, ortholay::ApplicationTitle());
        // A failed run leaves the last document as it was.
        QCOMPARE(form_->documentView->toPlainText(), QStringLiteral("the last document"));
        QCOMPARE(form_->progressBar->value(), position);
        // The list follows the folder once its change is seen.
        QTRY_COMPARE(ListItems(*form_), QDir(scratch.path()).entryList({"*.jgw"}, QDir::Files, QDir::Name));
        // The window goes on: a second run is possible and fails the same
        // way, unless the failure was a world file gone, which the list no
        // longer holds.
        QVERIFY(form_->runButton->isEnabled());
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        // A second run fails again and adds a second message. After a removed world file, the list
        // no longer holds it, so the second run succeeds and the count stays at 1.
        QCOMPARE(recorder_->messages().size(), std::size_t{broken.endsWith(".jgw:missing") ? 1u : 2u});
    }

    // Within a photograph the bar moves tile by tile (with the cut option)
    // or a slice of rows at a time, and the text names the photograph.
    void progressWithinAPhotograph_data() {
        // a00 at 640 x 1200 with 64 x 400 tiles gives 10 columns by 3 rows, 30 tiles. b at 128 x
        // 400 gives 2 more, matching the 32 of the summary. Without the cut option, rows come in
        // slices of 512, with the last slice ending at 1200.
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QStringList>("expected");  // in this order, among the texts shown
        QStringList tiles;
        for (int tile = 1; tile <= 30; ++tile) {
            tiles << QStringLiteral("1 / 2 a00.jpg — tile %1 / 30").arg(tile);
        }
        // The stream appends to tiles in place, so the cut row expects the 30 tile texts of a00
        // followed by b's two texts and 完成.
        QTest::newRow("cut") << true << (tiles << "2 / 2 b.jpg — tile 1 / 2" << "2 / 2 b.jpg — tile 2 / 2" << "完成");
        QTest::newRow("whole") << false
                               << QStringList{"1 / 2 a00.jpg — rows 512 / 1200",
                                              "1 / 2 a00.jpg — rows 1024 / 1200",
                                              "1 / 2 a00.jpg — rows 1200 / 1200", "完成"};
    }

    void progressWithinAPhotograph() {
        QFETCH(bool, cut);
        QFETCH(QStringList, expected);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a00", 640, 1200);  // 10 x 3 tiles of 64 x 400
        WritePhoto(scratch.path(), "b", 128, 400);
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->cutCheck->setChecked(cut);
        form_->cutWidthEdit->setText("64");
        form_->cutHeightEdit->setText("400");
        QStringList texts;
        connect(form_.get(), &MainWindow::statusChanged, this,
                [&](const QString& text) { texts << text; });
        QSignalSpy positions(form_->progressBar, &QProgressBar::valueChanged);

        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        // The cancel button shows only while a run is going.
        QVERIFY(form_->cancelButton->isVisible());
        QVERIFY(WaitForRun(*form_));
        QVERIFY(recorder_->messages().empty());
        QVERIFY(!form_->cancelButton->isVisible());

        // b's texts may be skipped while a00 still decodes beside it. After
        // the photograph's text come the share done and the time left, and
        // after 完成 the run's summary.
        texts.removeAll(QString());
        QStringList seen;
        for (const QString& text : texts) {
            // Each remaining text either has a full-width space followed by a percentage, or is
            // the 完成 summary.
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("　[0-9]+%")) ) || text.startsWith("完成　"),
                     qPrintable(text));
            // The part before the first full-width space is the photograph's text, compared
            // against the expected list.
            const QString photograph = text.section(QStringLiteral("　"), 0, 0);
            if (expected.contains(photograph)) {
                seen << photograph;
            }
        }
        QCOMPARE(seen, expected);
        // The summary gives the photograph count, the tile count when cutting, the document size
        // in bytes or with a unit, and a time under one minute.
        QVERIFY2(form_->statusText().contains(QRegularExpression(
                     cut ? QStringLiteral("^完成　2 張照片，32 個圖塊，文件 ([0-9]+ 位元組|[0-9.]+ [kKMG]B)，用時 0:[0-9]{2}$")
                         : QStringLiteral("^完成　2 張照片，文件 ([0-9]+ 位元組|[0-9.]+ [kKMG]B)，用時 0:[0-9]{2}$"))),
                 qPrintable(form_->statusText()));

        QList<int> moves;
        for (const QList<QVariant>& move : positions) {
            moves << move.first().toInt();
        }
        // The bar never goes back, reaches 50 between the two photographs and ends at 100. At
        // least two values strictly between 0 and 50 show it moved within a00.
        QVERIFY(std::is_sorted(moves.begin(), moves.end()));
        QVERIFY(moves.contains(50));  // after the first entry
        QCOMPARE(moves.last(), 100);
        QVERIFY2(std::count_if(moves.begin(), moves.end(), [](int p) { return p > 0 && p < 50; }) >= 2,
                 "the bar moves within the first photograph");
    }

    // The cancel button and Esc stop the run within the photograph in hand:
    // no message, no document, none of its tiles, the window takes input.
    void cancelStopsTheRun_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("cancel button") << false;
        QTest::newRow("Esc") << true;
    }

    void cancelStopsTheRun() {
        QFETCH(bool, escape);
        QTemporaryDir scratch;
        // At 1600 x 1600, 16 x 16 tiles give 100 by 100, ten thousand tiles. The run is therefore
        // still on a00 when the first tile text arrives.
        WritePhoto(scratch.path(), "a00", 1600, 1600);
        WritePhoto(scratch.path(), "b", 16, 12);
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->cutCheck->setChecked(true);
        form_->cutWidthEdit->setText("16");
        form_->cutHeightEdit->setText("16");
        form_->documentView->setPlainText("the last document");
        bool cancelled = false;
        // The flag makes only the first tile text trigger the cancel, by Esc or by the cancel
        // button.
        connect(form_.get(), &MainWindow::statusChanged, this, [&](const QString& text) {
            if (!cancelled && text.contains("tile")) {
                cancelled = true;
                if (escape) {
                    QTest::keyClick(form_.get(), Qt::Key_Escape);
                } else {
                    QTest::mouseClick(form_->cancelButton, Qt::LeftButton);
                }
            }
        });
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QVERIFY(cancelled);
        QVERIFY(recorder_->messages().empty());
        QCOMPARE(form_->statusText(), QStringLiteral("已取消"));
        // The last document is kept.
        QCOMPARE(form_->documentView->toPlainText(), QStringLiteral("the last document"));
        // The pattern matches names with an underscore before .jpg. None may be left in the
        // folder, so no tile of the cancelled photograph remains.
        QCOMPARE(QDir(scratch.path()).entryList({"*_*.jpg"}), QStringList());
        QVERIFY(form_->runButton->isEnabled());
        QVERIFY(!form_->cancelButton->isVisible());
        // The bar stays below 50 because the first of the two entries never finished.
        QVERIFY(form_->progressBar->value() < 50);
    }

    // Closing during a run asks first: 否 keeps the window and the run, 是
    // stops the run and closes.
    void closingDuringARunAsksFirst_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("stop and close") << true;
        QTest::newRow("go on") << false;
    }

    void closingDuringARunAsksFirst() {
        QFETCH(bool, answer);
        QTemporaryDir scratch;
        // Six photographs of 1200 x 900 cut into 100 x 100 tiles give 108 tiles each, so the run
        // is still going when close is called.
        for (int i = 0; i < 6; ++i) {
            WritePhoto(scratch.path(), QStringLiteral("big%1").arg(i), 1200, 900);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->cutCheck->setChecked(true);
        form_->cutWidthEdit->setText("100");
        form_->cutHeightEdit->setText("100");
        QStringList questions;
        // SetQuestionFunction returns the hook it replaces. That hook is put back right after the
        // close, before the checks.
        const ortholay::QuestionFunction previous = ortholay::SetQuestionFunction(
            [&](const QString& caption, const QString& text) {
                questions << caption + "|" + text;
                return answer;
            });
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(form_->isRunning());
        // close returns the answer: yes stops the run and closes the window, no keeps both.
        QCOMPARE(form_->close(), answer);
        ortholay::SetQuestionFunction(previous);
        QCOMPARE(questions, QStringList{ortholay::ApplicationTitle() + "|" +
                                        "轉換正在執行中。\n要停止轉換並關閉視窗嗎？"});
        // The window is hidden only when it was closed.
        QCOMPARE(form_->isVisible(), !answer);
        // Whether the run was stopped or had just ended, nothing is shown.
        QVERIFY(WaitForRun(*form_));
        QVERIFY(recorder_->messages().empty());
        // A stopped run leaves the starting empty document. A run that went on fills it.
        QCOMPARE(form_->documentView->toPlainText().isEmpty(), answer);
        // Closing with no run asks nothing.
        QVERIFY(form_->close());
        QCOMPARE(questions.size(), 1);
        // The form is destroyed here, within the test, before the hooks are restored in cleanup.
        form_.reset();
    }

private:
    // Both are replaced for each test by init and released by cleanup, the form before the
    // recorder.
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<MainWindow> form_;
};

// Builds the program's own application object before the test object, then hands control to QTest
// with the same arguments.
ORTHOLAY_APP_TEST_MAIN(MainWindowTest)

#include "main_window_test.moc"
