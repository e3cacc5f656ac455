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
#include <QCheckBox>
#include <QTextDocument>
#include <QFileInfo>
#include <QMessageBox>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>

#include "window/error_display.h"
#include "window/labeled_line_edit.h"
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

// Where a control's centre stands on the screen, for xdotool's mouse.
void SayWhere(const MainWindow& form) {
    for (QWidget* widget : std::initializer_list<QWidget*>{form.cutCheck, form.cutWidthEdit,
                                                          form.cutHeightEdit, form.documentView}) {
        const QPoint centre = widget->mapToGlobal(widget->rect().center());
        Say(QStringLiteral("at %1 %2 %3").arg(widget->objectName()).arg(centre.x()).arg(centre.y()));
    }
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
                SayWhere(form_);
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
            // The warnings dialog, or the list of entries a run went on past.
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
        Say(QStringLiteral("document %1 modified %2")
                .arg(qHash(form.documentView->toPlainText()))
                .arg(form.isWindowModified() ? 1 : 0));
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
    // The list as it is after every listing, a refresh included.
    auto* listed = new QTimer(&form);
    listed->setSingleShot(true);
    QObject::connect(listed, &QTimer::timeout, &form,
                     [&form] { Say(QStringLiteral("list %1").arg(form.worldFileList->count())); });
    QObject::connect(form.worldFileList->model(), &QAbstractItemModel::rowsInserted, listed,
                     [listed] { listed->start(0); });
    QObject::connect(form.worldFileList->model(), &QAbstractItemModel::rowsRemoved, listed,
                     [listed] { listed->start(0); });
    // The document's state when it is edited.
    QObject::connect(form.documentView->document(), &QTextDocument::modificationChanged, &form,
                     [](bool modified) { Say(QStringLiteral("modified %1").arg(modified ? 1 : 0)); });
    ResizeWatcher watcher(form);
    form.installEventFilter(&watcher);
    form.show();
    Say("shown");
    return application.exec();
}
