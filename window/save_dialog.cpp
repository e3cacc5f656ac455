#include "window/save_dialog.h"

#include <QFileDialog>
#include <QFileInfo>

#include "window/error_display.h"

namespace ortholay {

SaveDialog::SaveDialog(QWidget* owner) : owner_(owner) {}

SaveDialog::~SaveDialog() = default;

std::unique_ptr<QFileDialog> SaveDialog::createFileDialog() const {
    auto dialog = std::make_unique<QFileDialog>(owner_);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(filter_);
    // The name chosen may still change (".kml" or ".kmz" is made its
    // extension), so
    // the question about replacing a file is the save's, about the final name.
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->setDefaultSuffix(QString());
    dialog->setSizeGripEnabled(true);
    if (!fileName_.isEmpty()) {
        const QFileInfo info(fileName_);
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    return dialog;
}

bool SaveDialog::exec() {
    const std::unique_ptr<QFileDialog> dialog = createFileDialog();
    if (dialog->exec() != QDialog::Accepted) {
        return false;
    }
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty()) {
        return false;
    }
    fileName_ = chosen.first();
    return true;
}

bool SaveDialog::confirmReplace(const QString& fileName) {
    return AskQuestion(QStringLiteral("%1 已存在。\n要取代它嗎？").arg(fileName));
}

}  // namespace ortholay
