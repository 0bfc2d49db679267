/*
 * Loads the Russian catalogues of Qt's own modules and installs each one found; a single hit is
 * enough to return true.
 */
#include "host/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace pevra {

bool installQtTranslations(QCoreApplication &app) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    bool any = false;
    for (const char *catalog : {"qtbase", "qtmultimedia"}) {
        // installTranslator() takes no ownership, so the app is the parent; a translator that
        // loads nothing is deleted at once.
        auto *translator = new QTranslator(&app);
        if (translator->load(QLocale(QLocale::Russian, QLocale::Russia), QString::fromLatin1(catalog),
                             QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            any = true;
        } else {
            delete translator;
        }
    }
    return any;
}

} // namespace pevra
