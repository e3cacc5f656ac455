// The document as the user's work: unsaved edits asked about before they
// would be lost, a failed or cancelled run that keeps the last document,
// options that cannot conflict, a run that goes on past a failing
// photograph, messages that name the file at fault, and the folder listed
// again when it changes.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>

#include "window/error_display.h"
#include "window/folder_tree_view.h"
#include "window/labeled_line_edit.h"
#include "window/main_window.h"
#include "window/pill_button.h"
#include "window/warnings_dialog.h"
#include "app_test_support.h"

using namespace ortholay::testing;
using ortholay::FailureChoice;
using ortholay::MainWindow;
using ortholay::SaveChoice;

Q_DECLARE_METATYPE(ortholay::SaveChoice)
Q_DECLARE_METATYPE(ortholay::FailureChoice)

namespace {

// Records the dialog of the entries a run went on past.
class FailuresRecorder {
public:
    FailuresRecorder() {
        previous_ = ortholay::SetFailuresFunction(
            [this](const std::vector<ortholay::RunWarning>& failures) { shown.push_back(failures); });
    }
    ~FailuresRecorder() { ortholay::SetFailuresFunction(previous_); }
    std::vector<std::vector<ortholay::RunWarning>> shown;

private:
    ortholay::WarningsFunction previous_;
};

}  // namespace

class DocumentTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        recorder_ = std::make_unique<MessageRecorder>();
        form_ = std::make_unique<MainWindow>();
        dialog_ = UseScriptedSaveDialog(*form_);
        form_->show();
        QVERIFY(scratch_.isValid());
        WritePhoto(scratch_.path(), "a01");
        WritePhoto(scratch_.path(), "a02");
        QVERIFY(SelectFolder(*form_, scratch_.path()));
    }

    void cleanup() {
        form_.reset();
        recorder_.reset();
        QDir(scratch_.path()).removeRecursively();
        QDir().mkpath(scratch_.path());
    }

    // ---- unsaved edits ------------------------------------------------------

    // Edited after its run, the document is asked about before closing, a
    // new run and another folder: 儲存 saves then goes on, 不儲存 goes on,
    // 取消 stays.
    void unsavedEditsAreAskedAbout_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<SaveChoice>("choice");
        for (const char* action : {"close", "run", "folder"}) {
            QTest::addRow("%s, save", action) << action << SaveChoice::Save;
            QTest::addRow("%s, discard", action) << action << SaveChoice::Discard;
            QTest::addRow("%s, cancel", action) << action << SaveChoice::Cancel;
        }
    }

    void unsavedEditsAreAskedAbout() {
        QFETCH(QString, action);
        QFETCH(SaveChoice, choice);
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QVERIFY(!form_->isWindowModified());
        form_->documentView->setFocus();
        form_->documentView->moveCursor(QTextCursor::End);
        QTest::keyClicks(form_->documentView, "<!-- mine -->");
        QVERIFY(form_->isWindowModified());
        const QString edited = form_->documentView->toPlainText();
        const QString saved = scratch_.filePath("mine.kml");
        dialog_->ChooseNext(saved);
        recorder_->AnswerSaveQuestionWith(choice);

        QTemporaryDir other;
        bool closed = false;
        QSignalSpy runs(form_.get(), &MainWindow::runFinished);
        if (action == "close") {
            closed = form_->close();
        } else if (action == "run") {
            QTest::keyClick(form_.get(), Qt::Key_F5);
            if (form_->isRunning()) {
                QVERIFY(WaitForRun(*form_));
            }
        } else {
            QVERIFY(form_->goToFolder(other.path()) || choice == SaveChoice::Cancel);
        }
        QCOMPARE(recorder_->saveQuestions().size(), 1);
        QCOMPARE(QFile::exists(saved), choice == SaveChoice::Save);
        if (choice == SaveChoice::Save) {
            QVERIFY(ReadFile(saved).contains("<!-- mine -->"));
        }
        const bool goesOn = choice != SaveChoice::Cancel;
        if (action == "close") {
            QCOMPARE(closed, goesOn);
        } else if (action == "run") {
            QCOMPARE(runs.size(), goesOn ? 1 : 0);
            // The run's new document replaces the edited one.
            QCOMPARE(form_->documentView->toPlainText() == edited, !goesOn);
        } else {
            QCOMPARE(form_->folderTree->path(), goesOn ? other.path() : scratch_.path());
            QCOMPARE(ListItems(*form_).isEmpty(), goesOn);
            // Discarded, the document is gone; saved or kept, it stays.
            QCOMPARE(form_->documentView->toPlainText().isEmpty(), choice == SaveChoice::Discard);
        }
        QVERIFY(recorder_->messages().empty());
    }

    // Nothing is asked when nothing would be lost.
    void noQuestionWithoutEdits() {
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QTemporaryDir other;
        QVERIFY(form_->goToFolder(other.path()));
        QVERIFY(form_->close());
        QVERIFY(recorder_->saveQuestions().isEmpty());
    }

    // A failed or cancelled run keeps the document, its edits and its file.
    void aRunThatDoesNotEndKeepsTheDocument_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("failed") << false;
        QTest::newRow("cancelled") << true;
    }

    void aRunThatDoesNotEndKeepsTheDocument() {
        QFETCH(bool, cancel);
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        dialog_->ChooseNext(scratch_.filePath("kept.kml"));
        QVERIFY(form_->save());
        form_->documentView->appendPlainText("<!-- mine -->");
        const QString edited = form_->documentView->toPlainText();
        recorder_->AnswerSaveQuestionWith(SaveChoice::Discard);
        if (cancel) {
            WritePhoto(scratch_.path(), "a03", 1600, 1600);
            QVERIFY(form_->goToFolder(scratch_.path()));
            form_->refreshFolder();
            form_->cutCheck->setChecked(true);
            form_->cutWidthEdit->setText("16");
            form_->cutHeightEdit->setText("16");
            connect(form_.get(), &MainWindow::statusChanged, this, [this](const QString& text) {
                if (text.startsWith("3 / 3 a03.jpg — tile")) {
                    form_->requestCancel();
                }
            });
        } else {
            WriteFile(scratch_.filePath("a02.jpg"), "no JPEG");
        }
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(form_->documentView->toPlainText(), edited);
        QVERIFY(form_->isWindowModified());
        QCOMPARE(form_->currentFile(), scratch_.filePath("kept.kml"));
        QVERIFY(form_->saveButton->isEnabled());
        if (cancel) {
            // The photographs finished before the cancel keep their tiles.
            QCOMPARE(form_->statusText(), QStringLiteral("已取消　a01.jpg、a02.jpg 的圖塊已完成，留在磁碟上"));
            QVERIFY(QFile::exists(scratch_.filePath("a02_0_0.jpg")));
            QVERIFY(!QFile::exists(scratch_.filePath("a03_0_0.jpg")));
        } else {
            QCOMPARE(form_->statusText(), QStringLiteral("失敗"));
        }
    }

    // ---- options ------------------------------------------------------------

    // Options that cannot go together are never offered together, and a
    // greyed-out box counts as off.
    void optionsCannotConflict_data() {
        QTest::addColumn<int>("format");  // 0 classic, 1 kml, 2 kmz
        QTest::addColumn<bool>("pyramid");
        QTest::addColumn<bool>("cut");
        // What is enabled: convert, pyramid, cut, cut sizes, href prefix.
        QTest::addColumn<QList<bool>>("enabled");
        QTest::addColumn<bool>("runsPyramid");
        QTest::addColumn<bool>("runsCut");
        QTest::newRow("classic") << 0 << false << false << QList<bool>{true, false, true, false, true} << false << false;
        QTest::newRow("classic, pyramid ticked before") << 0 << true << true << QList<bool>{true, false, true, true, true} << false << true;
        QTest::newRow("kml, cut") << 1 << false << true << QList<bool>{false, true, true, true, true} << false << true;
        QTest::newRow("kml, pyramid and cut") << 1 << true << true << QList<bool>{false, true, false, false, true} << true << false;
        QTest::newRow("kmz") << 2 << false << false << QList<bool>{false, true, true, false, false} << false << false;
        QTest::newRow("kmz, pyramid") << 2 << true << false << QList<bool>{false, true, false, false, false} << true << false;
    }

    void optionsCannotConflict() {
        QFETCH(int, format);
        QFETCH(bool, pyramid);
        QFETCH(bool, cut);
        QFETCH(QList<bool>, enabled);
        QFETCH(bool, runsPyramid);
        QFETCH(bool, runsCut);
        form_->formatCombo->setCurrentIndex(1);
        form_->pyramidCheck->setChecked(pyramid);
        form_->cutCheck->setChecked(cut);
        form_->formatCombo->setCurrentIndex(format);
        const QList<bool> actual = {form_->convertCheck->isEnabled(), form_->pyramidCheck->isEnabled(),
                                    form_->cutCheck->isEnabled(), form_->cutWidthEdit->isEnabled(),
                                    form_->hrefPrefixEdit->isEnabled()};
        QCOMPARE(actual, enabled);
        QCOMPARE(form_->cutHeightEdit->isEnabled(), form_->cutWidthEdit->isEnabled());
        const ortholay::RunSettings settings = form_->readRunSettings();
        QCOMPARE(settings.pyramid, runsPyramid);
        QCOMPARE(settings.cutOption, runsCut);
    }

    // ---- failures -----------------------------------------------------------

    // The box names the file at fault: the photograph for a JPEG error, the
    // world file with its line and the reason for a world file; the
    // message stays as raised, the explanation in Chinese below it.
    void failuresNameTheFileAtFault_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");  // %1: the folder
        QTest::addColumn<QString>("detail");
        QTest::newRow("a truncated photograph")
            << "a02.jpg" << TestJpeg(16, 12).left(20) << "JPEG error #"
            << "照片 a02.jpg 無法解碼：檔案不完整（可能沒有傳完）或已損壞。\n"
               "照片 a02.jpg（清單第 2 個，共 2 個）\n%1/a02.jpg";
        QTest::newRow("decimal commas")
            << "a02.jgw" << QByteArray("0,25\n0\n0\n-0,25\n305000,125\n2771000,875\n")
            << "Invalid world file %1/a02.jgw."
            << "世界檔 a02.jgw 第 1 行「0,25」用逗號當小數點；世界檔的小數點必須是句點（例如 0.25）。\n"
               "世界檔 a02.jgw（清單第 2 個，共 2 個）\n%1/a02.jgw";
        QTest::newRow("a short world file")
            << "a02.jgw" << QByteArray("1\n0\n0\n") << "List index out of bounds (4)"
            << "世界檔 a02.jgw 少了第 4 行：世界檔要有六行，每行一個數字。\n"
               "世界檔 a02.jgw（清單第 2 個，共 2 個）\n%1/a02.jgw";
    }

    void failuresNameTheFileAtFault() {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        WriteFile(scratch_.filePath(file), content);
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(recorder_->messages().size(), std::size_t{1});
        QVERIFY2(recorder_->messages().front().text.startsWith(message.arg(scratch_.path())),
                 qPrintable(recorder_->messages().front().text));
        QCOMPARE(recorder_->messages().front().detail, detail.arg(scratch_.path()));
        QCOMPARE(form_->worldFileList->currentRow(), 1);
    }

    // In the error box of a run, 略過並繼續 leaves the entry out and goes on,
    // 全部略過 leaves out every failing entry without asking again, 停止
    // ends the run; the entries left out are listed at the end.
    void aRunGoesOnPastFailuresWhenTold_data() {
        QTest::addColumn<FailureChoice>("choice");
        QTest::addColumn<int>("asked");
        QTest::addColumn<QStringList>("published");
        QTest::newRow("skip") << FailureChoice::Skip << 2 << QStringList{"a01", "a04"};
        QTest::newRow("skip all") << FailureChoice::SkipAll << 1 << QStringList{"a01", "a04"};
        QTest::newRow("stop") << FailureChoice::Stop << 1 << QStringList{};
    }

    void aRunGoesOnPastFailuresWhenTold() {
        QFETCH(FailureChoice, choice);
        QFETCH(int, asked);
        QFETCH(QStringList, published);
        FailuresRecorder failures;
        WriteFile(scratch_.filePath("a02.jpg"), "no JPEG");
        WritePhoto(scratch_.path(), "a03");
        WriteFile(scratch_.filePath("a03.jgw"), "0,5\n0\n0\n-0,5\n1\n1\n");
        WritePhoto(scratch_.path(), "a04");
        form_->refreshFolder();
        recorder_->AnswerFailureWith(choice);
        recorder_->AnswerFailureWith(choice);
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(static_cast<int>(recorder_->messages().size()), asked);
        const QString document = form_->documentView->toPlainText();
        for (const char* name : {"a01", "a02", "a03", "a04"}) {
            QCOMPARE(document.contains(QStringLiteral("%1.jpg").arg(name)),
                     published.contains(QLatin1String(name)));
        }
        if (choice == FailureChoice::Stop) {
            QCOMPARE(form_->statusText(), QStringLiteral("失敗"));
            QVERIFY(failures.shown.empty());
            return;
        }
        QVERIFY2(form_->statusText().startsWith(QStringLiteral("完成　2 張照片")) &&
                     form_->statusText().endsWith(QStringLiteral("，略過 2 個")),
                 qPrintable(form_->statusText()));
        QCOMPARE(failures.shown.size(), std::size_t{1});
        QCOMPARE(failures.shown.front().size(), std::size_t{2});
        QCOMPARE(failures.shown.front()[0].name, std::string("a02.jgw"));
        QCOMPARE(failures.shown.front()[1].name, std::string("a03.jgw"));
    }

    // 開啟 with no program for the file says so.
    void openingWithoutAProgramSaysSo() {
        dialog_->ChooseNext(scratch_.filePath("out.kml"));
        form_->runButton->click();
        QVERIFY(WaitForRun(*form_));
        QVERIFY(form_->save());
        form_->openUrl = [](const QUrl&) { return false; };
        QVERIFY(form_->openButton->isVisible());
        form_->openButton->click();
        QCOMPARE(recorder_->texts(),
                 QStringList{QStringLiteral("沒有可以開啟 %1 的程式。\n請安裝可以開啟 KML 或 KMZ 檔的程式"
                                            "（例如 Google Earth），或用檔案管理員選擇開啟的程式。")
                                 .arg(scratch_.filePath("out.kml"))});
    }

    // ---- the list follows the folder ----------------------------------------

    // A world file added or removed by another program shows without a
    // refresh; the others keep their ticks. Re-selecting the folder lists it
    // again too.
    void theListFollowsTheFolder() {
        form_->worldFileList->item(1)->setCheckState(Qt::Unchecked);
        WritePhoto(scratch_.path(), "a00");
        QTRY_COMPARE(ListItems(*form_), (QStringList{"a00.jgw", "a01.jgw", "a02.jgw"}));
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, true, false}));
        QVERIFY(QFile::remove(scratch_.filePath("a01.jgw")));
        QTRY_COMPARE(ListItems(*form_), (QStringList{"a00.jgw", "a02.jgw"}));
        QCOMPARE(ListTicks(*form_), (std::vector<bool>{true, false}));
    }

private:
    QTemporaryDir scratch_;
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<MainWindow> form_;
    ScriptedSaveDialog* dialog_ = nullptr;
};

ORTHOLAY_APP_TEST_MAIN(DocumentTest)
#include "document_test.moc"
