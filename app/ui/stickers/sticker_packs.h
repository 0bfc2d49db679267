#pragma once
// Pure rules over the sticker service's pack objects, shared by the picker, the manager and the
// pack view.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace pevra {

[[nodiscard]] QString packId(const QJsonObject &pack);
[[nodiscard]] bool packInstalled(const QJsonObject &pack);
[[nodiscard]] bool packBuiltin(const QJsonObject &pack);
[[nodiscard]] bool packIsEmoji(const QJsonObject &pack);
// Its "items" objects, in order; none when "items" is not a list.
[[nodiscard]] QList<QJsonObject> packItems(const QJsonObject &pack);

// The picker: installed packs in order, and the current one (the selected id, else the first).
[[nodiscard]] QList<QJsonObject> installedPacks(const QList<QJsonObject> &packs);
[[nodiscard]] std::optional<QJsonObject> currentPack(const QList<QJsonObject> &installed,
                                                     const std::optional<QString> &selectedId);
// The caption under the pack strip: the title, with " · эмодзи" for an emoji pack.
[[nodiscard]] QString packCaption(const QJsonObject &pack);

// The manager's tabs 0 ("Мои наборы": installed or not built in) and 1 ("Каталог": built in),
// filtered by title, description and keywords containing the trimmed query, any case.
[[nodiscard]] QList<QJsonObject> visiblePacks(const QList<QJsonObject> &packs, int tab, const QString &query);
// "Наборов: N · M стикеров" over the visible packs.
[[nodiscard]] QString packSummary(const QList<QJsonObject> &visible);
// The pack card's line: "6 стикеров · анимированные", "3 эмодзи · свой набор".
[[nodiscard]] QString packCardLine(const QJsonObject &pack);
// The pack view's line: the description or "Ваш набор", " · ", N " изображений".
[[nodiscard]] QString packViewLine(const QJsonObject &pack);
// A pack's source opens only as an https address with a host and no user information.
[[nodiscard]] bool openableSource(const QString &source);

} // namespace pevra
