// The window's side of a run beyond the document: a failure named with its
// entry (and that entry selected), the warnings dialog, and the output
// options (format, source grid, pyramid) with the save dialog they ask for.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <optional>
#include <vector>

#include "run/conversion_run.h"
#include "window/labeled_line_edit.h"
#include "window/document_text.h"
#include "window/warnings_dialog.h"
#include "app_test_support.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

// Records the warnings dialogs instead of showing them, for as long as it
// lives.
class WarningsRecorder {
public:
    WarningsRecorder() {
        previous_ = ortholay::SetWarningsFunction(
            [this](const std::vector<ortholay::RunWarning>& warnings) { shown_.push_back(warnings); });
    }
    ~WarningsRecorder() { ortholay::SetWarningsFunction(previous_); }
    const std::vector<std::vector<ortholay::RunWarning>>& shown() const { return shown_; }

private:
    std::vector<std::vector<ortholay::RunWarning>> shown_;
    ortholay::WarningsFunction previous_;
};

// What a program reading the file prints, or an empty text when it fails.
QString ReadWith(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Whether a list item is shown whole in the list's viewport.
bool ItemInView(QListWidget* list, int row) {
    return list->viewport()->rect().contains(list->visualItemRect(list->item(row)));
}

}  // namespace

class RunOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        recorder_ = std::make_unique<MessageRecorder>();
        warnings_ = std::make_unique<WarningsRecorder>();
        form_ = std::make_unique<MainWindow>();
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    }

    void cleanup() {
        form_.reset();
        warnings_.reset();
        recorder_.reset();
    }

    // ---- a failure names its entry -----------------------------------------

    // Among 640 world files one is bad: the box has the message as raised
    // and, below it, the entry's name, place and path; the entry is the
    // list's current item, scrolled into view.
    void failureNamesTheEntry_data() {
        QTest::addColumn<int>("bad");
        QTest::addColumn<QString>("spoil");    // the bad entry's file, then its content or "missing"
        QTest::addColumn<QString>("message");  // %1: the folder, %2: the bad entry's base name
        QTest::newRow("a short world file in the middle")
            << 317 << "jgw:0.5\n0\n0\n" << "List index out of bounds (4)";
        QTest::newRow("the first photograph missing")
            << 0 << "jpg:missing" << "Cannot open file %1/%2.jpg.";
        QTest::newRow("the last world file with a bad number")
            << 639 << "jgw:0.5\n0\n0\n-0.5\n30x5000\n2771000\n"
            << "'30x5000' is not a valid floating point value.";
    }

    void failureNamesTheEntry() {
        QFETCH(int, bad);
        QFETCH(QString, spoil);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        for (int i = 0; i < 640; ++i) {
            WritePhoto(scratch.path(), QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        QCOMPARE(form_->worldFileList->count(), 640);
        const QString base = QStringLiteral("p%1").arg(bad, 3, 10, QLatin1Char('0'));
        const QString file = scratch.filePath(base + "." + spoil.section(':', 0, 0));
        if (spoil.section(':', 1) == "missing") {
            QVERIFY(QFile::remove(file));
        } else {
            WriteFile(file, spoil.section(':', 1).toUtf8());
        }
        form_->worldFileList->setCurrentRow(bad == 0 ? 639 : 0);

        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QCOMPARE(recorder_->texts(),
                 QStringList{QString(message).replace("%1", scratch.path()).replace("%2", base)});
        // Below the Chinese explanation, the entry and the file's path.
        const QString detail = recorder_->messages().front().detail.section('\n', -2);
        QCOMPARE(detail, QStringLiteral("世界檔 %1.jgw（清單第 %2 個，共 640 個）\n%3/%1.jgw")
                             .arg(base)
                             .arg(bad + 1)
                             .arg(scratch.path()));
        QCOMPARE(form_->worldFileList->currentRow(), bad);
        QVERIFY(form_->worldFileList->currentItem()->isSelected());
        QVERIFY(ItemInView(form_->worldFileList, bad));
        QVERIFY(warnings_->shown().empty());
    }

    // A cut size is no file's fault: the box names the field, which takes
    // the focus with its text selected, and the list stays as it was.
    void cutSizeFailureNamesTheField_data() {
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("field");
        QTest::newRow("width") << "abc" << "800" << false << "'abc' is not a valid integer value." << "cutWidthEdit";
        QTest::newRow("height") << "800" << "12a" << true << "'12a' is not a valid integer value." << "cutHeightEdit";
        QTest::newRow("both, the height first") << "abc" << "12a" << false
                                                << "'12a' is not a valid integer value." << "cutHeightEdit";
        QTest::newRow("negative width with the cut option")
            << "-5" << "800" << true << "Cut size must be at least 1 pixel: '-5'" << "cutWidthEdit";
    }

    void cutSizeFailureNamesTheField() {
        QFETCH(QString, width);
        QFETCH(QString, height);
        QFETCH(bool, cut);
        QFETCH(QString, message);
        QFETCH(QString, field);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        WritePhoto(scratch.path(), "a02");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->worldFileList->setCurrentRow(1);
        form_->cutWidthEdit->setText(width);
        form_->cutHeightEdit->setText(height);
        form_->cutCheck->setChecked(cut);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        auto* edit = form_->findChild<ortholay::LabeledLineEdit*>(field);
        QCOMPARE(recorder_->texts(), QStringList{message});
        QCOMPARE(recorder_->messages().front().detail.section('\n', -1),
                 QStringLiteral("欄位：") + edit->label()->text());
        QVERIFY(edit->hasFocus());
        QCOMPARE(edit->selectedText(), edit->text());
        QCOMPARE(form_->worldFileList->currentRow(), 1);
    }

    // The real message box: the message as its text, the detail beside it
    // in view (not behind a button), with a path's "<" and "&" as they are.
    void messageBoxShowsTheDetailAtOnce() {
        recorder_.reset();  // the real box
        QString text;
        QString informative;
        QString detailed = "unset";
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            text = box->text();
            informative = QTextDocumentFragment::fromHtml(box->informativeText()).toPlainText();
            detailed = box->detailedText();
            box->accept();
        });
        const std::exception_ptr error =
            std::make_exception_ptr(ortholay::FileOpenError("/data/<a & b>/x.jpg"));
        ortholay::ShowException(error, QStringLiteral("世界檔 x.jgw（清單第 2 個，共 3 個）\n/data/<a & b>/x.jgw"));
        QCOMPARE(text, QStringLiteral("Cannot open file /data/<a & b>/x.jpg."));
        QCOMPARE(informative, QStringLiteral("無法開啟檔案：檔案不存在，或沒有讀取的權限。\n"
                                             "世界檔 x.jgw（清單第 2 個，共 3 個）\n/data/<a & b>/x.jgw"));
        QVERIFY(detailed.isEmpty());
    }

    // ---- warnings ------------------------------------------------------------

    void warningsAreListedAfterTheRun_data() {
        QTest::addColumn<QString>("format");  // the format chosen
        QTest::addColumn<bool>("rotated");    // b's world file carries rotation terms
        QTest::addColumn<bool>("damaged");    // c's photograph is cut short
        QTest::addColumn<QStringList>("expected");  // "name: text"
        QTest::newRow("none") << "classic" << false << false << QStringList{};
        QTest::newRow("rotation terms, classic")
            << "classic" << true << false
            << QStringList{"b.jgw: rotation terms ignored by the classic format"};
        QTest::newRow("rotation terms, kml carries them") << "kml" << true << false << QStringList{};
        QTest::newRow("a damaged photograph") << "classic" << false << true << QStringList{"c.jgw: Corrupt JPEG data: 1 extraneous bytes before marker 0xd9"};
        QTest::newRow("both, in list order")
            << "classic" << true << true
            << QStringList{"b.jgw: rotation terms ignored by the classic format",
                           "c.jgw: Corrupt JPEG data: 1 extraneous bytes before marker 0xd9"};
    }

    void warningsAreListedAfterTheRun() {
        QFETCH(QString, format);
        QFETCH(bool, rotated);
        QFETCH(bool, damaged);
        QFETCH(QStringList, expected);
        QTemporaryDir scratch;
        for (const char* name : {"a", "b", "c"}) {
            WritePhoto(scratch.path(), name, 64, 48);
        }
        if (rotated) {
            WriteFile(scratch.filePath("b.jgw"), "0.5\n0.01\n0.01\n-0.5\n305000\n2771000\n");
        }
        if (damaged) {
            // Stray bytes before the end-of-image marker: the decoder skips
            // them and says so.
            QByteArray jpeg = TestJpeg(64, 48);
            QVERIFY(jpeg.endsWith("\xFF\xD9"));
            jpeg.insert(jpeg.size() - 2, QByteArray("\x12\x34\x56"));
            WriteFile(scratch.filePath("c.jpg"), jpeg);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->formatCombo->setCurrentIndex(format == "kml" ? 1 : 0);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QVERIFY2(recorder_->messages().empty(), qPrintable(recorder_->texts().join('\n')));
        QVERIFY(!form_->documentView->toPlainText().isEmpty());
        if (expected.isEmpty()) {
            QVERIFY(warnings_->shown().empty());
            return;
        }
        // One dialog, after the run, with every warning.
        QCOMPARE(warnings_->shown().size(), std::size_t{1});
        const std::vector<ortholay::RunWarning>& shown = warnings_->shown().front();
        QCOMPARE(static_cast<qsizetype>(shown.size()), expected.size());
        ortholay::WarningsDialog dialog(shown);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("轉換警告"));
        QCOMPARE(dialog.Summary()->text(),
                 QStringLiteral("轉換已完成，但有 %1 個警告：").arg(expected.size()));
        QCOMPARE(dialog.List()->headerItem()->text(0), QStringLiteral("檔案"));
        QCOMPARE(dialog.List()->headerItem()->text(1), QStringLiteral("警告"));
        QCOMPARE(dialog.List()->topLevelItemCount(), expected.size());
        for (int row = 0; row < expected.size(); ++row) {
            const QTreeWidgetItem* item = dialog.List()->topLevelItem(row);
            const QString name = expected[row].section(": ", 0, 0);
            const QString text = expected[row].section(": ", 1);
            QCOMPARE(item->text(0), name);
            QCOMPARE(QString::fromStdString(shown[static_cast<std::size_t>(row)].name), name);
            QCOMPARE(item->text(1), text);
        }
    }

    // ---- the output options ---------------------------------------------------

    // The defaults are the classic format, the automatic grid and no
    // pyramid; a run with them gives the very document of today's settings,
    // and the save writes those bytes.
    void defaultsGiveTodaysDocument() {
        QTemporaryDir scratch;
        for (const char* name : {"a01", "a02"}) {
            WritePhoto(scratch.path(), name);
        }
        QVERIFY(SelectFolder(*form_, scratch.path()));
        QCOMPARE(form_->formatCombo->currentIndex(), 0);
        QCOMPARE(form_->gridCombo->currentIndex(), 0);
        QVERIFY(!form_->pyramidCheck->isChecked());
        const ortholay::RunSettings settings = form_->readRunSettings();
        QVERIFY(settings.format == ortholay::DocumentFormat::Classic);
        QCOMPARE(settings.sourceCrs, std::string());
        QVERIFY(!settings.pyramid);
        QCOMPARE(settings.pyramidTileSize, 256);

        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(*form_);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QVERIFY(dialog->openedWith().isEmpty());  // no question before the run
        ortholay::RunSettings today;
        today.title = "92年台北東區航照";
        today.entries = {{"a01.jgw", true}, {"a02.jgw", true}};
        today.folder = scratch.path().toStdString();
        today.hrefPrefix = (scratch.path() + "/").toStdString();
        const QByteArray expected = QByteArray::fromStdString(ortholay::RunConversion(today));
        QCOMPARE(ortholay::TextToDocument(*form_->documentView->document()), expected);
        dialog->ChooseNext(scratch.filePath("out.kml"));
        QTest::mouseClick(form_->saveButton, Qt::LeftButton);
        QCOMPARE(ReadFile(scratch.filePath("out.kml")), expected);
        QCOMPARE(dialog->filters(), QStringList{"KML (*.kml)"});
    }

    // The save writes the run's bytes, in the line ends of its format.
    void savedDocumentIsTheRunsBytes_data() {
        QTest::addColumn<int>("formatIndex");
        QTest::newRow("classic, CR LF") << 0;
        QTest::newRow("kml, LF") << 1;
    }

    void savedDocumentIsTheRunsBytes() {
        QFETCH(int, formatIndex);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        WritePhoto(scratch.path(), "a02");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->formatCombo->setCurrentIndex(formatIndex);
        const std::string document = ortholay::RunConversion(form_->readRunSettings());
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        // Another format chosen after the run changes nothing of the save.
        form_->formatCombo->setCurrentIndex(1 - formatIndex);
        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(*form_);
        dialog->ChooseNext(scratch.filePath("out.kml"));
        QTest::mouseClick(form_->saveButton, Qt::LeftButton);
        QCOMPARE(ReadFile(scratch.filePath("out.kml")), QByteArray::fromStdString(document));
        QVERIFY(ReadFile(scratch.filePath("out.kml")).contains("\r\n") == (formatIndex == 0));
    }

    // What the options are set to is what the run is given.
    void optionsReachTheRunSettings_data() {
        QTest::addColumn<int>("formatIndex");
        QTest::addColumn<QString>("grid");  // an item's text, or text typed into the box
        QTest::addColumn<bool>("pyramid");
        QTest::addColumn<int>("format");  // DocumentFormat
        QTest::addColumn<QString>("sourceCrs");
        QTest::newRow("kml, twd97-119") << 1 << "twd97-119" << false
                                        << int(ortholay::DocumentFormat::Kml) << "twd97-119";
        QTest::newRow("kmz, twd67-121, pyramid") << 2 << "twd67-121" << true
                                                 << int(ortholay::DocumentFormat::Kmz) << "twd67-121";
        QTest::newRow("classic, an EPSG code typed") << 0 << "EPSG:3825" << false
                                                     << int(ortholay::DocumentFormat::Classic) << "EPSG:3825";
        QTest::newRow("a bare number is an EPSG code") << 1 << " 3826 " << true
                                                       << int(ortholay::DocumentFormat::Kml) << "EPSG:3826";
        QTest::newRow("a PROJ string typed") << 1 << "+proj=tmerc +lon_0=121 +k=0.9999 +x_0=250000 +ellps=GRS80"
                                             << false << int(ortholay::DocumentFormat::Kml)
                                             << "+proj=tmerc +lon_0=121 +k=0.9999 +x_0=250000 +ellps=GRS80";
        QTest::newRow("automatic") << 0 << QString::fromUtf8("自動（.prj 或 twd97-121）") << false
                                   << int(ortholay::DocumentFormat::Classic) << "";
    }

    void optionsReachTheRunSettings() {
        QFETCH(int, formatIndex);
        QFETCH(QString, grid);
        QFETCH(bool, pyramid);
        QFETCH(int, format);
        QFETCH(QString, sourceCrs);
        form_->formatCombo->setCurrentIndex(formatIndex);
        // As a user would: pick the item when there is one, else type.
        const int item = form_->gridCombo->findText(grid);
        if (item >= 0) {
            form_->gridCombo->setCurrentIndex(item);
        } else {
            form_->gridCombo->lineEdit()->clear();
            QTest::keyClicks(form_->gridCombo->lineEdit(), grid);
            QTest::keyClick(form_->gridCombo->lineEdit(), Qt::Key_Return);
        }
        form_->pyramidCheck->setChecked(pyramid);
        const ortholay::RunSettings settings = form_->readRunSettings();
        QCOMPARE(int(settings.format), format);
        QCOMPARE(QString::fromStdString(settings.sourceCrs), sourceCrs);
        QCOMPARE(settings.pyramid, pyramid);
        // A code typed in never becomes an item of its own.
        QCOMPARE(form_->gridCombo->count(), 5);
        // The convert option is the classic format's only.
        QCOMPARE(form_->convertCheck->isEnabled(), format == int(ortholay::DocumentFormat::Classic));
    }

    // The formats that the run writes itself (kmz, and a pyramid) ask where
    // before the run, with the format's filter; the text area then shows
    // what was written, read-only, and the open button opens it.
    void writtenByTheRun_data() {
        QTest::addColumn<int>("formatIndex");
        QTest::addColumn<bool>("pyramid");
        QTest::addColumn<QString>("chosen");     // the name chosen in the dialog
        QTest::addColumn<QString>("written");    // the name written
        QTest::addColumn<QString>("filter");
        QTest::newRow("kmz") << 2 << false << "out" << "out.kmz" << "KMZ (*.kmz)";
        QTest::newRow("kmz, another extension replaced") << 2 << false << "out.kml" << "out.kmz"
                                                         << "KMZ (*.kmz)";
        QTest::newRow("kml pyramid") << 1 << true << "tree.KML" << "tree.KML" << "KML (*.kml)";
    }

    void writtenByTheRun() {
        QFETCH(int, formatIndex);
        QFETCH(bool, pyramid);
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        QFETCH(QString, filter);
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01", 32, 24);
        WritePhoto(scratch.path(), "a02", 32, 24);
        QVERIFY(SelectFolder(*form_, scratch.path()));
        form_->formatCombo->setCurrentIndex(formatIndex);
        form_->pyramidCheck->setChecked(pyramid);
        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(*form_);

        // Cancelling the question starts no run.
        dialog->ChooseNext(std::nullopt);
        form_->documentView->setPlainText("the last document");
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(!form_->isRunning());
        QCOMPARE(form_->documentView->toPlainText(), QStringLiteral("the last document"));
        const QString extension = filter.contains("kmz") ? ".kmz" : ".kml";
        QCOMPARE(dialog->openedWith(), QStringList{scratch.filePath(QStringLiteral("92年台北東區航照") + extension)});
        QCOMPARE(dialog->filters(), QStringList{filter});

        dialog->ChooseNext(scratch.filePath(chosen));
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QVERIFY2(recorder_->messages().empty(), qPrintable(recorder_->texts().join('\n')));
        QCOMPARE(dialog->filters(), (QStringList{filter, filter}));
        const QString path = scratch.filePath(written);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(form_->documentView->isReadOnly());
        QVERIFY(!form_->saveButton->isEnabled());
        QVERIFY(form_->openButton->isVisible());
        QCOMPARE(form_->openButton->toolTip(), path);
        QVERIFY(form_->statusText().contains(path));

        ortholay::RunSettings settings = form_->readRunSettings();
        settings.format = ortholay::DocumentFormat::Kml;
        ortholay::PlacePyramidTrees(settings, QFile::encodeName(path).toStdString());
        const std::string document = ortholay::RunConversion(settings);
        if (extension == ".kmz") {
            // doc.kml first, then the photographs, as a zip reader lists them.
            QCOMPARE(ReadWith("zipinfo", {"-1", path}).split('\n', Qt::SkipEmptyParts),
                     (QStringList{"doc.kml", "files/a01.jpg", "files/a02.jpg"}));
            const QString layers = ReadWith("ogrinfo", {"-ro", "-q", "/vsizip/" + path + "/doc.kml"});
            QVERIFY2(layers.contains("92年台北東區航照"), qPrintable(layers));
            QVERIFY(form_->documentView->toPlainText().contains(path));
        } else {
            QCOMPARE(ReadFile(path), QByteArray::fromStdString(document));
            QCOMPARE(ortholay::TextToDocument(*form_->documentView->document(), false),
                     QByteArray::fromStdString(document));
        }

        // The next run of a text format makes the text area editable again.
        form_->formatCombo->setCurrentIndex(0);
        form_->pyramidCheck->setChecked(false);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        QVERIFY(!form_->documentView->isReadOnly());
        QVERIFY(form_->saveButton->isEnabled());
        QVERIFY(!form_->openButton->isVisible());  // the archive is no longer the document
        QCOMPARE(dialog->openedWith().size(), 2);
    }

    // The save button saves the text area's KML document whatever format is
    // chosen now, so its dialog always offers the KML filter and name.
    void saveButtonOffersKml() {
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(*form_);
        dialog->ChooseNext(scratch.filePath("first.kmz"));
        form_->formatCombo->setCurrentIndex(2);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        form_->formatCombo->setCurrentIndex(0);
        QTest::mouseClick(form_->runButton, Qt::LeftButton);
        QVERIFY(WaitForRun(*form_));
        form_->formatCombo->setCurrentIndex(2);
        dialog->ChooseNext(std::nullopt);
        QTest::mouseClick(form_->saveButton, Qt::LeftButton);
        QCOMPARE(dialog->filters().last(), QStringLiteral("KML (*.kml)"));
        QCOMPARE(dialog->openedWith().last(), scratch.filePath(QStringLiteral("92年台北東區航照.kml")));
        // And the Qt dialog shows the filter it is given.
        dialog->setFilter(QString::fromLatin1(ortholay::SaveDialog::kKmzFilter));
        QCOMPARE(dialog->createFileDialog()->nameFilters(), QStringList{"KMZ (*.kmz)"});
    }

private:
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<WarningsRecorder> warnings_;
    std::unique_ptr<MainWindow> form_;
};

ORTHOLAY_APP_TEST_MAIN(RunOptionsTest)

#include "run_options_test.moc"
