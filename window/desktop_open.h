// What the window asks of the desktop it runs on, one file per desktop:
// desktop_open.cpp for the freedesktop.org desktops (X11, Wayland),
// desktop_open_windows.cpp for Windows.
#pragma once

#include <QString>

namespace ortholay {

// Whether the desktop has a program for a file, asked before handing the
// file over: the desktop's opener reports success as soon as it has started,
// even when nothing takes the file. True when the desktop names a default
// program for the file's type, or when it cannot be asked (the opener then
// has its say); false when it names none.
bool DesktopHasProgramFor(const QString& path);

// The thumbnail cache the map shares with the desktop's file manager, or an
// empty text when the desktop has none the window can share (nothing is
// cached then).
QString DesktopThumbnailFolder();

}  // namespace ortholay
