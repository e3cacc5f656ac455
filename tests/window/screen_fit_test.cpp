// The window on the screen it opens on: run by ctest on offscreen screens of
// several sizes and scales (1366 x 768 at 144 dpi among them), it opens
// whole within the screen with the run and save buttons on it, and
// maximised it fills the screen with no grey void beside the settings.

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include "app_test_support.h"
#include "window/labeled_line_edit.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

// A control's place on the screen, in the screen's logical pixels.
QRect OnScreen(const QWidget* control) {
    return QRect(control->mapToGlobal(QPoint(0, 0)), control->size());
}

}  // namespace

class ScreenFitTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        recorder_ = std::make_unique<MessageRecorder>();
        form_ = std::make_unique<MainWindow>();
    }
    void cleanup() {
        form_.reset();
        recorder_.reset();
    }

    void opensWithinTheScreen() {
        form_->show();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        const QRect available = form_->screen()->availableGeometry();
        qInfo("screen %dx%d logical, scale %.2f; window %dx%d at %d,%d", available.width(),
              available.height(), form_->devicePixelRatioF(), form_->width(), form_->height(),
              form_->x(), form_->y());
        QVERIFY(available.contains(form_->frameGeometry()));
        const QList<QWidget*> controls = {form_->runButton,    form_->saveButton,
                                          form_->progressBar,  form_->titleEdit,
                                          form_->documentView, form_->folderTree,
                                          form_->worldFileList};
        for (QWidget* control : controls) {
            QVERIFY2(available.contains(OnScreen(control)), qPrintable(control->objectName()));
        }
        // Where the screen has room, the designed size.
        if (available.width() >= 902 + 16 && available.height() >= 666 + 40) {
            QCOMPARE(form_->size(), QSize(902, 666));
        }
    }

    void maximisedFillsTheScreen() {
        form_->showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
        QTRY_VERIFY(form_->isMaximized());
        const QRect available = form_->screen()->availableGeometry();
        QTRY_VERIFY(form_->frameGeometry().width() >= available.width() - 4);
        // The settings frame spans the left area; the tree, the list and
        // the document reach down to the progress bar.
        QVERIFY(form_->folderBox->width() - form_->settingsBox->geometry().right() - 1 <= 8);
        const int barTop = form_->progressBar->mapTo(form_.get(), QPoint(0, 0)).y();
        for (QWidget* pane : QList<QWidget*>{form_->folderTree, form_->worldFileList}) {
            QVERIFY2(barTop - (pane->mapTo(form_.get(), QPoint(0, pane->height())).y()) <= 8,
                     qPrintable(pane->objectName()));
        }
        QVERIFY(available.contains(OnScreen(form_->saveButton)));
        QVERIFY(form_->documentView->width() >= form_->width() / 3);
    }

private:
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<MainWindow> form_;
};

ORTHOLAY_APP_TEST_MAIN(ScreenFitTest)

#include "screen_fit_test.moc"
