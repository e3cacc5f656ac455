/*
 * Each font builder gives QFont an ordered list of families and a pixel size; any family the
 * system lacks is passed over, and Qt draws each character with the earliest family in the list
 * that holds it.
 */
#include "window/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace ortholay {

namespace {

const QString kTraditionalSerif = QStringLiteral("Noto Serif CJK TC");
const QString kTraditionalSans = QStringLiteral("Noto Sans CJK TC");

QString SystemSansFamily() {
    // Read at each call, so the desktop's current general font is used.
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont FontOf(const QStringList& families, int pixelSize) {
    QFont font;
    font.setFamilies(families);
    // A pixel size rather than a point size, so the result does not depend on the screen's
    // resolution.
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace

QFont SansSerifFont(int pixelSize) {
    return FontOf({QStringLiteral("MS Sans Serif"), SystemSansFamily(), kTraditionalSans},
                  pixelSize);
}

QFont MingFont(int pixelSize) {
    return FontOf({QStringLiteral("細明體"), QStringLiteral("MingLiU"), kTraditionalSerif,
                   kTraditionalSans},
                  pixelSize);
}

QFont PMingFont(int pixelSize) {
    return FontOf({QStringLiteral("新細明體"), QStringLiteral("PMingLiU"), kTraditionalSerif,
                   kTraditionalSans},
                  pixelSize);
}

QFont ArialFont(int pixelSize) {
    return FontOf({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), SystemSansFamily(),
                   kTraditionalSans},
                  pixelSize);
}

}  // namespace ortholay
