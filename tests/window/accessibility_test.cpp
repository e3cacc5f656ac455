// The window from the keyboard and through assistive technology: the
// accessible names a screen reader reads (through QAccessible, the same
// interface Qt's AT-SPI bridge serves), the mnemonics, Tab from the top, a
// focus ring that shows; and the window in Chinese, Qt's own dialogs
// included.

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app_test_support.h"
#include "window/labeled_line_edit.h"
#include "window/translations.h"

using namespace ortholay::testing;
using ortholay::MainWindow;

namespace {

QString AccessibleName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// Pixels of the image within a small distance of a colour.
int PixelsNear(const QImage& image, QColor colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) + qAbs(pixel.green() - colour.green()) +
                    qAbs(pixel.blue() - colour.blue()) < 60) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        recorder_ = std::make_unique<MessageRecorder>();
        form_ = std::make_unique<MainWindow>();
        form_->show();
        form_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    }
    void cleanup() {
        form_.reset();
        recorder_.reset();
    }

    void accessibleNames_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("title") << "titleEdit" << "標題";
        QTest::newRow("href prefix") << "hrefPrefixEdit" << "路徑(可自行修改成URL)";
        QTest::newRow("cut width") << "cutWidthEdit" << "裁切寬度";
        QTest::newRow("cut height") << "cutHeightEdit" << "裁切高度";
        QTest::newRow("convert") << "convertCheck" << "是否將TWD97之TM2轉成WGS84經緯度";
        QTest::newRow("cut") << "cutCheck" << "是否將影像進行多張裁切,以利最佳效果";
        QTest::newRow("format") << "formatCombo" << "格式";
        QTest::newRow("grid") << "gridCombo" << "座標";
        QTest::newRow("pyramid") << "pyramidCheck" << "金字塔分層（超級疊圖）";
        QTest::newRow("tick all") << "tickAllButton" << "全選";
        QTest::newRow("untick all") << "untickAllButton" << "全不選";
        QTest::newRow("folder tree") << "folderTree" << "資料夾";
        QTest::newRow("world files") << "worldFileList" << "世界檔";
        QTest::newRow("document") << "documentView" << "文件";
        QTest::newRow("run") << "runButton" << "執行 按我就對了";
        QTest::newRow("save") << "saveButton" << "按我將結果存檔";
        QTest::newRow("cancel") << "cancelButton" << "取消";
        QTest::newRow("open") << "openButton" << "開啟";
        QTest::newRow("progress") << "progressBar" << "進度";
        QTest::newRow("path line") << "pathLine" << "資料夾路徑";
    }

    void accessibleNames() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        auto* widget = form_->findChild<QWidget*>(control);
        QVERIFY(widget != nullptr);
        if (qobject_cast<QComboBox*>(widget) == nullptr) {
            QCOMPARE(AccessibleName(widget), name);
            return;
        }
        // On Linux Qt names a box by its choice and tells what it is through
        // the relation to its label, which AT-SPI serves as "labelled by".
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        QStringList labels;
        for (const auto& [other, relation] : face->relations(QAccessible::Label)) {
            labels << ortholay::TextWithoutMnemonic(other->text(QAccessible::Name));
        }
        QVERIFY2(labels.contains(name), qPrintable(labels.join(", ")));
    }

    // Alt and the letter in brackets takes the keyboard to the control
    // (a check box's also ticks it); each letter is used once.
    void mnemonics_data() {
        QTest::addColumn<char>("letter");
        QTest::addColumn<QString>("control");
        QTest::newRow("title") << 'T' << "titleEdit";
        QTest::newRow("href prefix") << 'P' << "hrefPrefixEdit";
        QTest::newRow("convert") << 'W' << "convertCheck";
        QTest::newRow("cut") << 'C' << "cutCheck";
        QTest::newRow("cut width") << 'X' << "cutWidthEdit";
        QTest::newRow("cut height") << 'Y' << "cutHeightEdit";
        QTest::newRow("format") << 'F' << "formatCombo";
        QTest::newRow("grid") << 'G' << "gridCombo";
        QTest::newRow("pyramid") << 'L' << "pyramidCheck";
        QTest::newRow("folder tree") << 'D' << "folderTree";
        QTest::newRow("world files") << 'J' << "worldFileList";
        QTest::newRow("document") << 'K' << "documentView";
    }

    void mnemonics() {
        QFETCH(char, letter);
        QFETCH(QString, control);
        auto* widget = form_->findChild<QWidget*>(control);
        QVERIFY(widget != nullptr);
        // The cut sizes are used with the cut, the pyramid with the kml
        // family: greyed out otherwise, they take no keys.
        if (control.startsWith(QLatin1String("cut")) && control.endsWith(QLatin1String("Edit"))) {
            form_->cutCheck->setChecked(true);
        } else if (control == QLatin1String("pyramidCheck")) {
            form_->formatCombo->setCurrentIndex(1);
        }
        QVERIFY(widget->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(Qt::Key_A + (letter - 'A')),
                        Qt::AltModifier);
        QWidget* focus = QApplication::focusWidget();
        // An editable box's line is part of the box.
        while (focus != nullptr && focus != widget && qobject_cast<QComboBox*>(focus) == nullptr &&
               qobject_cast<QComboBox*>(focus->parentWidget()) != nullptr) {
            focus = focus->parentWidget();
        }
        QTRY_COMPARE(focus != nullptr ? focus->objectName() : QString(), control);
        if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            QTRY_VERIFY(box->isChecked());
        }
    }

    // The pill buttons' mnemonics press them; the run and save buttons'
    // are Alt+R and Alt+S, each letter of the window used once.
    void buttonMnemonicsPressThem() {
        QTemporaryDir scratch;
        WritePhoto(scratch.path(), "a01");
        QVERIFY(SelectFolder(*form_, scratch.path()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
        QTRY_COMPARE(ListTicks(*form_), std::vector<bool>{false});
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::AltModifier);
        QTRY_COMPARE(ListTicks(*form_), std::vector<bool>{true});
        QCOMPARE(QKeySequence::mnemonic(form_->runButton->text()), QKeySequence(Qt::ALT | Qt::Key_R));
        QCOMPARE(QKeySequence::mnemonic(form_->saveButton->text()), QKeySequence(Qt::ALT | Qt::Key_S));
        QStringList letters;
        for (const QLabel* label : form_->findChildren<QLabel*>()) {
            letters << QKeySequence::mnemonic(label->text()).toString();
        }
        for (const QAbstractButton* button : form_->findChildren<QAbstractButton*>()) {
            letters << QKeySequence::mnemonic(button->text()).toString();
        }
        letters.removeAll(QString());
        QCOMPARE(letters.size(), 19);
        letters.removeDuplicates();
        QCOMPARE(letters.size(), 19);
    }

    void theKeyboardStartsOnTheTitle() {
        QCOMPARE(QApplication::focusWidget(), form_->titleEdit);
        QTest::keyClick(form_->titleEdit, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form_->hrefPrefixEdit);
        form_->untickAllButton->setFocus();
        QTest::keyClick(form_->untickAllButton, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form_->folderTree);
    }

    // The focus ring is drawn in the highlight colour, wide enough to be
    // seen: well over a hundred pixels of it on a button with the focus,
    // none without.
    void focusRingShows_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("run") << "runButton";
        QTest::newRow("tick all") << "tickAllButton";
    }

    void focusRingShows() {
        QFETCH(QString, control);
        auto* button = form_->findChild<ortholay::PillButton*>(control);
        QVERIFY(button != nullptr);
        const QColor highlight = button->palette().color(QPalette::Active, QPalette::Highlight);
        form_->titleEdit->setFocus();
        const int without = PixelsNear(button->grab().toImage(), highlight);
        button->setFocus(Qt::TabFocusReason);
        QVERIFY(button->hasFocus());
        const int with = PixelsNear(button->grab().toImage(), highlight);
        QCOMPARE(without, 0);
        QVERIFY2(with > 150, qPrintable(QString::number(with)));
    }

    // Under zh_TW Qt's own buttons and dialogs speak Chinese (Debian's
    // qt6-translations-l10n); in English they stay as Qt has them.
    void qtSpeaksTheLanguageOfTheDesktop_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QString>("save");
        QTest::newRow("zh_TW") << "zh_TW" << "取消" << "儲存";
        QTest::newRow("Traditional Chinese written out") << "zh_Hant_TW" << "取消" << "儲存";
        QTest::newRow("en_US") << "en_US" << "Cancel" << "Save";
    }

    void qtSpeaksTheLanguageOfTheDesktop() {
        QFETCH(QString, locale);
        QFETCH(QString, cancel);
        QFETCH(QString, save);
        const bool loaded = ortholay::InstallQtTranslations(*qApp, QLocale(locale));
        QVERIFY(loaded || !locale.startsWith(QLatin1String("zh")));
        QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove('&').remove(QRegularExpression("\\(.\\)")), cancel);
        QCOMPARE(buttons.button(QDialogButtonBox::Save)->text().remove('&').remove(QRegularExpression("\\(.\\)")), save);
        ortholay::InstallQtTranslations(*qApp, QLocale(QLocale::English));
    }

    // Every text of ours is Chinese: the tooltips and descriptions of the
    // controls and of the choices, but for key names and codes.
    void everyTextOfOursIsChinese() {
        static const QRegularExpression kChinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
        static const QRegularExpression kKeysOrCode(QStringLiteral("^[A-Za-z0-9+:, ]{1,16}$"));
        QStringList texts;
        for (QWidget* widget : form_->findChildren<QWidget*>()) {
            texts << widget->toolTip() << widget->accessibleDescription();
            if (auto* line = qobject_cast<QLineEdit*>(widget)) {
                texts << line->placeholderText();
            }
        }
        for (QComboBox* box : {form_->formatCombo, form_->gridCombo}) {
            for (int item = 0; item < box->count(); ++item) {
                texts << box->itemText(item) << box->itemData(item, Qt::ToolTipRole).toString();
            }
        }
        for (const QString& text : texts) {
            if (text.isEmpty() || kKeysOrCode.match(text).hasMatch()) {
                continue;
            }
            // The grid presets' names are codes, not words.
            if (text.startsWith(QLatin1String("twd"))) {
                continue;
            }
            QVERIFY2(kChinese.match(text).hasMatch(), qPrintable(text));
        }
    }

private:
    std::unique_ptr<MessageRecorder> recorder_;
    std::unique_ptr<MainWindow> form_;
};

ORTHOLAY_APP_TEST_MAIN(AccessibilityTest)

#include "accessibility_test.moc"
