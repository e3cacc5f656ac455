// What the window remembers between sessions (QSettings, isolated in a
// scratch XDG_CONFIG_HOME by the test's main) and the folder given on the
// command line.

#include <QCheckBox>
#include <QComboBox>
#include <QSettings>
#include <QTest>

#include "app_test_support.h"
#include "window/command_line.h"
#include "window/labeled_line_edit.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

// Each test starts from cleared settings, so every window built in it behaves as on a first start
// unless an earlier window in the same test has written something.
class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // The settings are cleared before the recorder is made, so a message raised by the
        // clearing is not recorded as part of the test.
        MainWindow::openSettings()->clear();
        recorder_ = std::make_unique<MessageRecorder>();
    }
    void cleanup() { recorder_.reset(); }

    void settingsLiveInTheScratchFolder() {
        const QString file = MainWindow::openSettings()->fileName();
        // The file is checked against XDG_CONFIG_HOME by prefix, so a run that reached the user's
        // real configuration fails here instead of writing there.
        QVERIFY2(file.startsWith(QFile::decodeName(qgetenv("XDG_CONFIG_HOME"))), qPrintable(file));
        QVERIFY(file.endsWith(QStringLiteral("/ortholay/ortholay.conf")));
    }

    void firstStartHasTheDefaults() {
        MainWindow form;
        // With nothing stored, readSettings leaves each control at its default: the root folder,
        // the first format and grid, a cut width of 800 and all three options off.
        form.readSettings();
        QCOMPARE(form.folderTree->path(), QStringLiteral("/"));
        QCOMPARE(form.titleEdit->text(), QStringLiteral("92年台北東區航照"));
        QCOMPARE(form.formatCombo->currentIndex(), 0);
        QCOMPARE(form.gridCombo->currentIndex(), 0);
        QCOMPARE(form.cutWidthEdit->text(), QStringLiteral("800"));
        QVERIFY(!form.convertCheck->isChecked() && !form.cutCheck->isChecked() &&
                !form.pyramidCheck->isChecked());
    }

    // Everything set in one session is there in the next, the window's
    // size included; the href prefix made into a URL comes back with its
    // folder.
    void settingsComeBackInTheNextSession_data() {
        // Each row picks the format by index, types its grid text into the editable grid combo and
        // sets the three option boxes to one shared flag; the grid texts cover a preset name, a
        // bare EPSG number and the automatic entry.
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("grid");
        QTest::addColumn<bool>("options");
        QTest::newRow("kmz, a preset, every option") << 2 << "twd67-121" << true;
        QTest::newRow("kml, an EPSG code typed in") << 1 << "3825" << false;
        QTest::newRow("classic, the automatic grid") << 0 << "自動（.prj 或 twd97-121）" << true;
    }

    void settingsComeBackInTheNextSession() {
        QFETCH(int, format);
        QFETCH(QString, grid);
        QFETCH(bool, options);
        QTemporaryDir scratch;
        // The photo makes a01.jgw appear in the list, so the second window can be checked for
        // listing the remembered folder, not only naming it.
        WritePhoto(scratch.path(), "a01");
        {
            // This first window is closed and destroyed at the end of the block, so the second
            // window below starts from what that session left in the settings.
            MainWindow form;
            form.readSettings();
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            QVERIFY(SelectFolder(form, scratch.path()));
            form.titleEdit->setText(QStringLiteral("大安區 2003"));
            form.hrefPrefixEdit->setText(QStringLiteral("https://example.org/aerial/"));
            form.convertCheck->setChecked(options);
            form.cutCheck->setChecked(options);
            form.pyramidCheck->setChecked(options);
            form.cutWidthEdit->setText(QStringLiteral("512"));
            form.cutHeightEdit->setText(QStringLiteral("256"));
            form.formatCombo->setCurrentIndex(format);
            form.gridCombo->setEditText(grid);
            form.resize(1000, 720);
            // Pending events, the resize among them, are handled before the close, so the size
            // checked at the end is 1000 x 720.
            QCoreApplication::processEvents();
            QVERIFY(form.close());
        }
        MainWindow form;
        form.readSettings();
        QCOMPARE(form.folderTree->path(), scratch.path());
        QCOMPARE(ListItems(form), QStringList{"a01.jgw"});
        QCOMPARE(form.titleEdit->text(), QStringLiteral("大安區 2003"));
        QCOMPARE(form.hrefPrefixEdit->text(), QStringLiteral("https://example.org/aerial/"));
        QCOMPARE(form.convertCheck->isChecked(), options);
        QCOMPARE(form.cutCheck->isChecked(), options);
        QCOMPARE(form.pyramidCheck->isChecked(), options);
        QCOMPARE(form.cutWidthEdit->text(), QStringLiteral("512"));
        QCOMPARE(form.cutHeightEdit->text(), QStringLiteral("256"));
        QCOMPARE(form.formatCombo->currentIndex(), format);
        QCOMPARE(form.gridCombo->currentText(), grid);
        // A bare number comes back as an EPSG code, "3825" giving "EPSG:3825"; the preset
        // "twd67-121" comes back as written; the automatic entry gives an empty string.
        QCOMPARE(form.sourceCrsText(), grid == "3825" ? std::string("EPSG:3825")
                                      : grid == "twd67-121" ? std::string("twd67-121")
                                                            : std::string());
        QCOMPARE(form.size(), QSize(1000, 720));
    }

    // A folder removed since is not an error: the window opens on "/".
    void aRemovedFolderOpensOnTheRoot() {
        {
            // The scratch folder is removed when this block ends, after the window, so the folder
            // the second window reads from the settings no longer exists.
            QTemporaryDir scratch;
            MainWindow form;
            form.readSettings();
            QVERIFY(SelectFolder(form, scratch.path()));
            form.hrefPrefixEdit->setText(QStringLiteral("https://example.org/"));
            QVERIFY(form.close());
        }
        MainWindow form;
        form.readSettings();
        QCOMPARE(form.folderTree->path(), QStringLiteral("/"));
        // Along with the folder, the typed prefix is not restored; the edit shows "/" instead.
        QCOMPARE(form.hrefPrefixEdit->text(), QStringLiteral("/"));
        // No message is recorded, so the missing folder causes no message box.
        QVERIFY(recorder_->messages().empty());
    }

    // A window given a folder (as main does with `ortholay FOLDER`) shows
    // it over the remembered one.
    void theFolderGivenWinsOverTheRemembered() {
        QTemporaryDir remembered;
        QTemporaryDir given;
        // Only the given folder holds a photo, so the listing after goToFolder tells the two
        // folders apart.
        WritePhoto(given.path(), "b01");
        {
            MainWindow form;
            form.readSettings();
            QVERIFY(SelectFolder(form, remembered.path()));
            QVERIFY(form.close());
        }
        MainWindow form;
        form.readSettings();
        QCOMPARE(form.folderTree->path(), remembered.path());
        // The argument names a world file, not a folder; the window goes to the folder holding it,
        // as the path and listing checked next show.
        QVERIFY(form.goToFolder(ortholay::FolderArgument({"ortholay", given.path() + "/b01.jgw"})));
        QCOMPARE(form.folderTree->path(), given.path());
        QCOMPARE(ListItems(form), QStringList{"b01.jgw"});
    }

    void folderArgument_data() {
        // No argument gives an empty string; a word starting with a dash is passed over unless it
        // follows "--"; a file address becomes a path with "%20" decoded to a space; of two paths
        // only the first counts.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("folder");
        QTest::newRow("none") << QStringList{"ortholay"} << "";
        QTest::newRow("a path") << QStringList{"ortholay", "/data/航照"} << "/data/航照";
        QTest::newRow("after an option") << QStringList{"ortholay", "-x", "/data"} << "/data";
        QTest::newRow("a file address") << QStringList{"ortholay", "file:///data/a%20b"} << "/data/a b";
        QTest::newRow("after --") << QStringList{"ortholay", "--", "-odd"} << "-odd";
        QTest::newRow("the first of two") << QStringList{"ortholay", "/a", "/b"} << "/a";
    }

    void folderArgument() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, folder);
        QCOMPARE(ortholay::FolderArgument(arguments), folder);
    }

    void helpMentionsTheFolderAndTheFormats() {
        const QString help = QString::fromUtf8(ortholay::kHelpText);
        QVERIFY(help.startsWith(QStringLiteral("Usage: ortholay [OPTION]... [FOLDER]\n")));
        // Checking single words, not the whole text, keeps the test to what the help must mention.
        for (const char* word : {"KML 2.2", "kmz", "pyramid", "FOLDER", "file://", "remembered"}) {
            QVERIFY2(help.contains(QLatin1String(word)), word);
        }
    }

private:
    // Made in init and dropped in cleanup, so each test sees only its own messages.
    std::unique_ptr<MessageRecorder> recorder_;
};

ORTHOLAY_APP_TEST_MAIN(SettingsTest)

#include "settings_test.moc"
