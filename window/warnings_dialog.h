// The dialog that lists a run's warnings once the run has ended: what the
// user should know about photographs published anyway (damaged data, rotation
// terms the classic document cannot carry), one row per warning.
#pragma once

#include <QDialog>

#include <functional>
#include <vector>

#include "run/conversion_run.h"

class QLabel;
class QTreeWidget;

namespace ortholay {

class WarningsDialog : public QDialog {
    Q_OBJECT

public:
    // Warnings, or the failures of entries a run went on past (skipped).
    enum class Kind { Warnings, Failures };

    // The rows: the entry's world-file name and the warning's (or the
    // failure's) text, in list order.
    WarningsDialog(const std::vector<RunWarning>& warnings, QWidget* parent = nullptr,
                   Kind kind = Kind::Warnings);

    QLabel* Summary() const { return summary_; }
    QTreeWidget* List() const { return list_; }

private:
    QLabel* summary_;
    QTreeWidget* list_;
};

// Shows the warnings of a run in a WarningsDialog, modal to the window, and
// returns when it is closed; nothing when there are none. Tests put a
// recorder here (an empty function restores the dialog).
using WarningsFunction = std::function<void(const std::vector<RunWarning>& warnings)>;
void ShowRunWarnings(const std::vector<RunWarning>& warnings, QWidget* parent);
WarningsFunction SetWarningsFunction(WarningsFunction function);

// The same for the entries a run left out after their failure, when the
// user chose to go on past them: 略過的項目, one row per failure.
void ShowSkippedFailures(const std::vector<RunWarning>& failures, QWidget* parent);
WarningsFunction SetFailuresFunction(WarningsFunction function);

}  // namespace ortholay
