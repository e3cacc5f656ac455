// The desktop program's command line: `ortholay [OPTION]... [FOLDER]`.
#pragma once

#include <QString>
#include <QStringList>

namespace ortholay {

// The help text of `ortholay --help`.
extern const char* const kHelpText;

// The folder the window is to open on: the first argument after the
// program's name that is no option (or any after "--"), as a file manager or
// the menu entry passes it (a path, or a file:// address, which is made a
// path). Empty when there is none. Qt's own options have been taken out of
// `arguments` by the application object already.
QString FolderArgument(const QStringList& arguments);

}  // namespace ortholay
