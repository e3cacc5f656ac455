// Start-up and the display of errors: the title, the period rule, the one
// message box per escaped error, and a start-up that fails.

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <memory>
#include <new>
#include <stdexcept>

#include "window/error_display.h"
#include "window/ortholay_application.h"
#include "window/program_title.h"
#include "window/main_window.h"
#include "app_test_support.h"
#include "common/error.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

// An object whose event handling fails, as a handler outside the window's
// guards might.
class FailingObject : public QObject {
public:
    bool event(QEvent* event) override {
        // Only QEvent::User throws; any other event type goes on to QObject::event.
        if (event->type() == QEvent::User) {
            throw ortholay::StreamWriteError();
        }
        return QObject::event(event);
    }
};

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void programTitle_data() {
        // The title is the last part of the path cut before its first dot, first letter raised and
        // the rest lowered: "C/DazErazi.Tool.exe" gives "DazErazi", then "Dazerazi". A dot in a
        // folder does not count, and a name starting with a dot leaves an empty title.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("the program") << "/usr/bin/ortholay" << "Ortholay";
        QTest::newRow("cut before the first dot") << "C/DazErazi.Tool.exe" << "Dazerazi";
        QTest::newRow("capitals lowered") << "/opt/ORTHOLAY" << "Ortholay";
        QTest::newRow("no folder") << "ortholay.bin" << "Ortholay";
        QTest::newRow("a dot in the folder") << "/a.b/tool" << "Tool";
        QTest::newRow("non-ASCII letters") << "/x/éCLAIR" << "Éclair";
        QTest::newRow("Chinese") << "/x/航照Tool.x" << "航照tool";
        QTest::newRow("hidden name") << "/x/.ortholay" << "";
    }

    void programTitle() {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(QString::fromUtf8(ortholay::ProgramTitle(path.toStdString())), title);
    }

    // The expected title is the rule above applied to this test program's file name: the
    // underscore stays and only the first letter is raised.
    void theTitleComesFromTheProgramFile() {
        // This test program is startup_test.
        QCOMPARE(ortholay::ApplicationTitle(), QStringLiteral("Startup_test"));
    }

    // The message exactly as raised; below it, the Chinese explanation.
    void showException_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("explained");
        // A period is added after a letter, digit or Chinese character but not after ")", "." or a
        // space; a foreign exception shows its own text, "not one of ours" becoming "not one of
        // ours.", and an empty text shows "Unknown error.".
        QTest::newRow("a letter gains a period") << 0 << "Stream write error." << "寫入失敗：磁碟可能已滿。";
        QTest::newRow("a closing parenthesis does not") << 1 << "List index out of bounds (7)" << "";
        QTest::newRow("a period stays single") << 2 << "Ends." << "";
        QTest::newRow("a Chinese character gains one")
            << 3 << "Cannot open file /航照/a01.jpg." << "無法開啟檔案：檔案不存在，或沒有讀取的權限。";
        QTest::newRow("a foreign error shows its own text") << 4 << "not one of ours." << "";
        QTest::newRow("out of memory") << 5 << "Out of memory." << "記憶體不足。";
        QTest::newRow("a digit gains a period") << 6 << "JPEG error #41." << "照片無法解碼：檔案不完整或已損壞。";
        QTest::newRow("a space does not")
            << 7 << "Cannot open file " << "無法開啟檔案：檔案不存在，或沒有讀取的權限。";
        QTest::newRow("never an empty box") << 8 << "Unknown error." << "";
    }

    void showException() {
        QFETCH(int, kind);
        QFETCH(QString, shown);
        MessageRecorder recorder;
        try {
            // Row 8 reaches the default case, which throws a runtime_error with an empty message.
            switch (kind) {
            case 0: throw ortholay::StreamWriteError();
            case 1: throw ortholay::ListIndexError(7);
            case 2: throw ortholay::Error("Ends.");
            case 3: throw ortholay::FileOpenError("/航照/a01.jpg");
            case 4: throw std::runtime_error("not one of ours");
            case 5: throw std::bad_alloc();
            case 6: throw ortholay::JpegError(41);
            case 7: throw ortholay::FileOpenError("");
            default: throw std::runtime_error("");
            }
        } catch (...) {
            // HandleException takes the current exception as an exception_ptr from a catch-all, so
            // the project's errors, standard errors and bad_alloc all go through one call.
            ortholay::HandleException(std::current_exception());
        }
        // Exactly one message per exception, captioned with the application title.
        QCOMPARE(recorder.messages().size(), std::size_t{1});
        QCOMPARE(recorder.messages().front().text, shown);
        QFETCH(QString, explained);
        QCOMPARE(recorder.messages().front().detail, explained);
        QCOMPARE(recorder.messages().front().caption, ortholay::ApplicationTitle());
    }

    void aSilentAbortShowsNothing() {
        MessageRecorder recorder;
        // A SilentAbort is handled without any message at all.
        ortholay::HandleException(std::make_exception_ptr(ortholay::SilentAbort()));
        QVERIFY(recorder.messages().empty());
    }

    void aMouseGrabEnds() {
        MessageRecorder recorder;
        QWidget widget;
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        // The widget holds the mouse grab before HandleException and no widget holds it after; the
        // one message is still shown.
        widget.grabMouse();
        QCOMPARE(QWidget::mouseGrabber(), &widget);
        ortholay::HandleException(std::make_exception_ptr(ortholay::StreamWriteError()));
        QCOMPARE(QWidget::mouseGrabber(), nullptr);
        QCOMPARE(recorder.messages().size(), std::size_t{1});
    }

    // An error escaping any event handler is shown, once per error, and the
    // event loop goes on.
    void errorsEscapingEventHandlersAreShown() {
        MessageRecorder recorder;
        FailingObject failing;
        QEvent first(QEvent::User);
        // The same error escapes twice, once from sendEvent, which returns false, and once from a
        // posted event delivered by processEvents; each shows its own box, and reaching the
        // comparison shows the loop went on.
        QVERIFY(!QCoreApplication::sendEvent(&failing, &first));
        QCoreApplication::postEvent(&failing, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
        QCOMPARE(recorder.texts(), (QStringList{"Stream write error.", "Stream write error."}));
    }

    void aFailedHandlerLeavesTheWindowGoingOn() {
        MessageRecorder recorder;
        MainWindow form;
        ScriptedSaveDialog* dialog = UseScriptedSaveDialog(form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.documentView->setPlainText(QStringLiteral("<kml/>"));
        // The scripted dialog answers the two clicks in turn; the first path has no suffix and is
        // reported as a.kml, so the suffix is added before the file is created.
        dialog->ChooseNext(QStringLiteral("/nonexistent-folder/a"));
        dialog->ChooseNext(QStringLiteral("/nonexistent-folder/b.kml"));
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
        // After the first failed save the window is still shown and enabled, and the second click
        // is still handled.
        QVERIFY(form.isVisible());
        QVERIFY(form.isEnabled());
        QTest::mouseClick(form.saveButton, Qt::LeftButton);
        QCOMPARE(recorder.texts(), (QStringList{"Cannot create file /nonexistent-folder/a.kml.",
                                                "Cannot create file /nonexistent-folder/b.kml."}));
    }

    void aFailedStartUpIsShownAndEndsWithZero() {
        MessageRecorder recorder;
        // The factory throws before any window exists; RunMainWindow shows the error and returns 0
        // instead of letting it propagate.
        const int exitCode = ortholay::RunMainWindow(*qApp, []() -> std::unique_ptr<QWidget> {
            throw ortholay::FileOpenError("/missing.jgw");
        });
        QCOMPARE(exitCode, 0);
        QCOMPARE(recorder.texts(), QStringList{"Cannot open file /missing.jgw."});
    }

    void closingTheWindowEndsWithZero() {
        MessageRecorder recorder;
        QWidget* shown = nullptr;
        const int exitCode = ortholay::RunMainWindow(*qApp, [&shown]() -> std::unique_ptr<QWidget> {
            auto form = std::make_unique<MainWindow>();
            shown = form.get();
            // The zero-delay timer closes the window once the event loop runs, which ends
            // RunMainWindow with 0 and no message; shown outlives the call, so the captured
            // reference stays valid.
            QTimer::singleShot(0, form.get(), [&shown] { shown->close(); });
            return form;
        });
        QCOMPARE(exitCode, 0);
        QVERIFY(recorder.messages().empty());
    }
};

ORTHOLAY_APP_TEST_MAIN(StartupTest)

#include "startup_test.moc"
