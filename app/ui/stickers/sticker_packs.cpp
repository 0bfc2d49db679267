/*
 * Turns the sticker service's JSON pack objects into the lists and display lines of the sticker
 * screens. The small field readers at the top feed the filters and text builders below them, so
 * the meaning of a pack's fields is settled in one place. No state is kept: the filters copy
 * matching packs into a new list in their original order and leave the input as it was.
 */
#include "ui/stickers/sticker_packs.h"

#include "core/model/readers.h"

#include <QJsonArray>
#include <QUrl>

namespace pevra {

QString packId(const QJsonObject &pack) { return text(pack.value(QStringLiteral("id"))); }
bool packInstalled(const QJsonObject &pack) { return flag(pack.value(QStringLiteral("installed"))); }
bool packBuiltin(const QJsonObject &pack) { return flag(pack.value(QStringLiteral("builtin"))); }
// The raw JSON values are compared, so a missing or non-string kind simply counts as not emoji.
bool packIsEmoji(const QJsonObject &pack) { return pack.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("emoji")); }
QList<QJsonObject> packItems(const QJsonObject &pack) { return objects(pack.value(QStringLiteral("items"))); }

QList<QJsonObject> installedPacks(const QList<QJsonObject> &packs) {
    QList<QJsonObject> out;
    for (const QJsonObject &p : packs) {
        if (packInstalled(p))
            out.append(p);
    }
    return out;
}

std::optional<QJsonObject> currentPack(const QList<QJsonObject> &installed, const std::optional<QString> &selectedId) {
    // An id that matches no installed pack falls through to the first one, so removing the
    // selected pack still leaves a current one.
    if (selectedId) {
        for (const QJsonObject &p : installed) {
            if (packId(p) == *selectedId)
                return p;
        }
    }
    if (installed.isEmpty())
        return std::nullopt;
    return installed.first();
}

QString packCaption(const QJsonObject &pack) {
    return text(pack.value(QStringLiteral("title"))) + (packIsEmoji(pack) ? QStringLiteral(" · эмодзи") : QString());
}

QList<QJsonObject> visiblePacks(const QList<QJsonObject> &packs, int tab, const QString &query) {
    const QString q = query.trimmed().toLower();
    QList<QJsonObject> out;
    for (const QJsonObject &p : packs) {
        // A tab other than 1 gets the rule of tab 0. A built-in pack that is installed passes in
        // both tabs.
        const bool inTab = tab == 1 ? packBuiltin(p) : (packInstalled(p) || !packBuiltin(p));
        if (!inTab)
            continue;
        // Joined into one string, the fields can match across their borders: "cats funny" finds
        // title "Cats" with description "Funny". An empty query is contained in any text and
        // filters nothing.
        const QString haystack = (text(p.value(QStringLiteral("title"))) + QLatin1Char(' ') +
                                  text(p.value(QStringLiteral("description"))) + QLatin1Char(' ') +
                                  text(p.value(QStringLiteral("keywords"))))
                                     .toLower();
        if (haystack.contains(q))
            out.append(p);
    }
    return out;
}

QString packSummary(const QList<QJsonObject> &visible) {
    qsizetype items = 0;
    for (const QJsonObject &p : visible)
        items += packItems(p).size();
    return QStringLiteral("Наборов: %1 · %2 стикеров").arg(visible.size()).arg(items);
}

QString packCardLine(const QJsonObject &pack) {
    return QStringLiteral("%1 %2 · %3")
        .arg(packItems(pack).size())
        .arg(packIsEmoji(pack) ? QStringLiteral("эмодзи") : QStringLiteral("стикеров"),
             packBuiltin(pack) ? QStringLiteral("анимированные") : QStringLiteral("свой набор"));
}

QString packViewLine(const QJsonObject &pack) {
    const QString description = text(pack.value(QStringLiteral("description")));
    return (description.isEmpty() ? QStringLiteral("Ваш набор") : description) +
           QStringLiteral(" · %1 изображений").arg(packItems(pack).size());
}

bool openableSource(const QString &source) {
    const QUrl url(source, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty();
}

} // namespace pevra
