/*
 * Builds the dialog that lists a run's warnings or its skipped failures, and the two entry points
 * that show it. Each entry point returns at once on an empty list. Otherwise it hands the list to
 * the function stored by its setter, when one is set, or else shows a WarningsDialog modally and
 * waits. The two stored functions are separate statics, so replacing one leaves the other as it
 * is.
 */
#include "window/warnings_dialog.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>

#include "window/error_display.h"

namespace ortholay {

namespace {

// A function-local static is made on first use, so the order of static initialisation does not
// matter; it stays empty until SetWarningsFunction stores a function.
WarningsFunction& WarningsStorage() {
    static WarningsFunction function;
    return function;
}

WarningsFunction& FailuresStorage() {
    static WarningsFunction function;
    return function;
}

// Warning texts are decoded as the system's local 8-bit text rather than as UTF-8.
QString FromSystemText(const std::string& text) {
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

WarningsDialog::WarningsDialog(const std::vector<RunWarning>& warnings, QWidget* parent,
                               Kind kind)
    : QDialog(parent) {
    const bool failures = kind == Kind::Failures;
    setObjectName(failures ? QStringLiteral("FailuresDialog") : QStringLiteral("WarningsDialog"));
    setWindowTitle(failures ? QStringLiteral("略過的項目") : QStringLiteral("轉換警告"));
    setSizeGripEnabled(true);

    // The count is made qulonglong for arg(): with 3 warnings the summary reads 轉換已完成，但有 3 個警告：.
    const auto count = static_cast<qulonglong>(warnings.size());
    summary_ = new QLabel(failures ? QStringLiteral("轉換已完成，但略過了 %1 個失敗的項目，"
                                                    "文件中沒有它們：")
                                         .arg(count)
                                   : QStringLiteral("轉換已完成，但有 %1 個警告：").arg(count),
                          this);
    summary_->setObjectName(QStringLiteral("WarningsSummary"));

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("WarningsList"));
    list_->setColumnCount(2);
    list_->setHeaderLabels(
        {QStringLiteral("檔案"), failures ? QStringLiteral("錯誤") : QStringLiteral("警告")});
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (const RunWarning& warning : warnings) {
        auto* row = new QTreeWidgetItem(list_);
        // The name as the file system gave it, shown as the list shows it.
        row->setText(0, QFile::decodeName(QByteArray::fromStdString(warning.name)));
        row->setText(1, FromSystemText(warning.text));
        // The warning column stretches and may cut long texts, so the tooltip carries the whole
        // text.
        row->setToolTip(1, row->text(1));
    }
    list_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list_->header()->setStretchLastSection(true);
    // A list built from no rows has no first item to make current.
    if (list_->topLevelItemCount() > 0) {
        list_->setCurrentItem(list_->topLevelItem(0));
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("確定"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(summary_);
    layout->addWidget(list_);
    layout->addWidget(buttons);
    resize(560, 300);
}

void ShowRunWarnings(const std::vector<RunWarning>& warnings, QWidget* parent) {
    if (warnings.empty()) {
        return;
    }
    // An empty std::function tests false, so the dialog is shown unless a function is stored.
    if (const WarningsFunction& function = WarningsStorage()) {
        function(warnings);
        return;
    }
    WarningsDialog dialog(warnings, parent);
    dialog.exec();
}

// Stores the new function and returns the one it replaced, so a caller can put the old one back
// afterwards.
WarningsFunction SetWarningsFunction(WarningsFunction function) {
    return std::exchange(WarningsStorage(), std::move(function));
}

void ShowSkippedFailures(const std::vector<RunWarning>& failures, QWidget* parent) {
    if (failures.empty()) {
        return;
    }
    if (const WarningsFunction& function = FailuresStorage()) {
        function(failures);
        return;
    }
    WarningsDialog dialog(failures, parent, WarningsDialog::Kind::Failures);
    dialog.exec();
}

WarningsFunction SetFailuresFunction(WarningsFunction function) {
    return std::exchange(FailuresStorage(), std::move(function));
}

}  // namespace ortholay
