// ortholay-window-probe: the program's window on a real X display, for
// scripts/check-window, which works it with xdotool under a window manager.
// It prints what the window does, one line per event, for the script to
// check: where the keyboard focus goes, the folder listed, the text over the
// progress bar, the end of a run, the size of the document area, a file
// saved, the dialogs shown (a failure's message box with its detail, the
// warnings of a run) and the world file current in the list after a run.
//
//   ortholay-window-probe

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

#include "window/error_display.h"
#include "window/ortholay_application.h"
#include "window/save_dialog.h"
#include "window/pill_button.h"
#include "window/folder_tree_view.h"
#include "window/main_window.h"
#include "window/warnings_dialog.h"

using ortholay::MainWindow;

namespace {

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Reports the size of the document area whenever the window's size changes.
class ResizeWatcher : public QObject {
public:
    explicit ResizeWatcher(MainWindow& form) : form_(form) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &form_ && event->type() == QEvent::Resize) {
            QTimer::singleShot(0, this, [this] {
                Say(QStringLiteral("size %1 %2 document %3 %4 tree %5 %6")
                        .arg(form_.width())
                        .arg(form_.height())
                        .arg(form_.documentView->width())
                        .arg(form_.documentView->height())
                        .arg(form_.folderTree->width())
                        .arg(form_.folderTree->height()));
            });
        }
        return false;
    }

private:
    MainWindow& form_;
};

// Reports every dialog as it is shown: a message box by its text and
// detail, the warnings dialog by its title and rows.
class DialogWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) {
            return false;
        }
        if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            const QString detail =
                QTextDocumentFragment::fromHtml(box->informativeText()).toPlainText().replace('\n', " | ");
            Say(QStringLiteral("box %1 detail %2").arg(box->text(), detail));
        } else if (auto* dialog = qobject_cast<ortholay::WarningsDialog*>(watched)) {
            QStringList rows;
            for (int row = 0; row < dialog->List()->topLevelItemCount(); ++row) {
                const QTreeWidgetItem* item = dialog->List()->topLevelItem(row);
                rows << item->text(0) + ": " + item->text(1);
            }
            Say(QStringLiteral("warnings %1 %2").arg(dialog->windowTitle(), rows.join(" | ")));
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ortholay::OrtholayApplication application(argc, argv);
    ortholay::SetApplicationTitle(QStringLiteral("Ortholay"));
    MainWindow form;
    QObject::connect(&application, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (now != nullptr && !now->objectName().isEmpty()) {
            Say("focus " + now->objectName());
        }
    });
    QObject::connect(&form, &MainWindow::statusChanged, [](const QString& text) { Say("status " + text); });
    QObject::connect(&form, &MainWindow::runFinished, [&form] {
        const QListWidgetItem* current = form.worldFileList->currentItem();
        Say(QStringLiteral("current %1").arg(current != nullptr ? current->text() : QString()));
        Say("finished");
    });
    DialogWatcher dialogs;
    application.installEventFilter(&dialogs);
    QObject::connect(form.folderTree->selectionModel(), &QItemSelectionModel::selectionChanged,
                     &form, [&form] {
                         QTimer::singleShot(0, &form, [&form] {
                             Say(QStringLiteral("folder %1 %2")
                                     .arg(form.folderTree->path())
                                     .arg(form.worldFileList->count()));
                         });
                     });
    // A save shows as the file written, once the handler has ended.
    QObject::connect(form.saveButton, &QAbstractButton::clicked, &form, [&form] {
        QTimer::singleShot(0, &form, [&form] {
            const QString file = form.saveDialog->fileName();
            if (QFileInfo::exists(file)) {
                Say(QStringLiteral("saved %1 %2").arg(file).arg(QFileInfo(file).size()));
            }
        });
    });
    ResizeWatcher watcher(form);
    form.installEventFilter(&watcher);
    form.show();
    Say("shown");
    return application.exec();
}
