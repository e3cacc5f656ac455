// Whether the desktop has a program for a file, asked before handing the
// file over: the desktop's opener reports success as soon as it has started,
// even when nothing takes the file.
#pragma once

#include <QString>

namespace ortholay {

// True when the desktop names a default program for the file's type, or
// when it cannot be asked (the opener then has its say); false when it
// names none.
bool DesktopHasProgramFor(const QString& path);

}  // namespace ortholay
