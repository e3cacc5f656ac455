// The window's save-file dialog, saveDialog: it remembers the file name it
// was last given, which it offers (in its folder) the next time it opens.
#pragma once

#include <QString>

#include <memory>

class QFileDialog;
class QWidget;

namespace ortholay {

class SaveDialog {
public:
    // The filter of a KML document (the classic and kml formats), shown
    // with its pattern, and that of a KMZ archive.
    static constexpr const char* kFilter = "KML (*.kml)";
    static constexpr const char* kKmzFilter = "KMZ (*.kmz)";

    explicit SaveDialog(QWidget* owner);
    virtual ~SaveDialog();
    SaveDialog(const SaveDialog&) = delete;
    SaveDialog& operator=(const SaveDialog&) = delete;

    // Opens the dialog modally. True when the user has chosen a name, which
    // FileName then holds as a full path; false when the user cancelled,
    // which changes nothing. The dialog itself asks nothing about a file
    // that exists: the save asks once, about the name it will write.
    virtual bool exec();

    // Asked when the file the save is about to write exists: true to
    // replace it. In Traditional Chinese, with the buttons 是 and 否.
    virtual bool confirmReplace(const QString& fileName);

    QString fileName() const { return fileName_; }
    void setFileName(const QString& fileName) { fileName_ = fileName; }

    // The one filter the dialog offers (kFilter until set otherwise): the
    // window sets the filter of the output format chosen.
    QString filter() const { return filter_; }
    void setFilter(const QString& filter) { filter_ = filter; }

    // The Qt dialog as exec shows it: saving, the filter, no default
    // suffix, no overwrite question of its own, resizable, opening on
    // FileName (its folder, and its name as the suggested one).
    std::unique_ptr<QFileDialog> createFileDialog() const;

protected:
    QWidget* owner() const { return owner_; }

private:
    QWidget* owner_;
    QString fileName_;
    QString filter_ = QString::fromLatin1(kFilter);
};

}  // namespace ortholay
