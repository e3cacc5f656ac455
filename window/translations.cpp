#include "window/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include <memory>

namespace ortholay {

bool InstallQtTranslations(QCoreApplication& application, const QLocale& locale) {
    // One translator, owned by the application and replaced when asked
    // again (the tests switch languages).
    static QPointer<QTranslator> installed;
    delete installed.data();
    auto translator = std::make_unique<QTranslator>();
    // qtbase_zh_TW.qm for zh_TW, falling back along the locale's UI
    // languages (zh-Hant-TW, zh-TW, zh) as QTranslator does.
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    translator->setParent(&application);
    installed = translator.release();
    QCoreApplication::installTranslator(installed.data());
    return true;
}

QString GridPresetDescription(const QString& presetName) {
    struct Description {
        const char* name;
        const char* text;
    };
    static const Description kDescriptions[] = {
        {"twd97-121", "TWD97 二度分帶 121 帶：臺灣本島（預設）"},
        {"twd97-119", "TWD97 二度分帶 119 帶：澎湖、金門、馬祖"},
        {"twd67-121", "TWD67 二度分帶 121 帶：臺灣本島的舊圖資（以四參數轉換至 TWD97，約 1–2 公尺）"},
        {"twd67-119", "TWD67 二度分帶 119 帶：澎湖的舊圖資（不接受：沒有公告的轉換參數）"},
    };
    for (const Description& description : kDescriptions) {
        if (presetName == QLatin1String(description.name)) {
            return QString::fromUtf8(description.text);
        }
    }
    return QString();
}

}  // namespace ortholay
