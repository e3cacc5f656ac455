// The window speaks Traditional Chinese: its own texts are written so, and
// the texts Qt draws itself (the save dialog, the buttons of a message box,
// the context menus of text boxes) come from Qt's translations for the
// language of the desktop.
#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

namespace ortholay {

// Loads Qt's own translations (qtbase_LANG.qm from Qt's translations folder,
// Debian's qt6-translations-l10n) for `locale`'s UI languages into the
// application, in place of any loaded before. False when Qt has no
// translation for any of them (English, or the package missing): Qt's
// texts then stay English.
bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale = QLocale::system());

// A source-grid preset's description, in Chinese, for the grid box's
// tooltips (the core's descriptions are the command line's, in English).
QString GridPresetDescription(const QString& presetName);

}  // namespace ortholay
