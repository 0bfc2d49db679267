/*
 * Checks the settings of a story, normalises them into a StoryPayload and serialises that as a
 * request body. Broken rules on caption, audience, hours or overlay text throw, whereas unknown
 * editor choices quietly fall back to a default. StoryPayload::json checks nothing itself, so its
 * input should come from storyPayload.
 */
#include "core/stories/story_payload.h"

#include "core/api/api_error.h"
#include "core/controller/ordered_json.h"
#include "core/model/readers.h"

#include <QJsonArray>

namespace pevra {

const QStringList &storyEmoji() {
    static const QStringList list{QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F525"),
                                  QStringLiteral("\u2728"),       QStringLiteral("\U0001F60D"),
                                  QStringLiteral("\U0001F973"),   QStringLiteral("\U0001F44D")};
    return list;
}

namespace {
// The comparison is exact and case-sensitive: "Pink" is not "pink" and gives the fallback.
QString oneOf(const QString &value, std::initializer_list<const char *> allowed, const QString &fallback) {
    for (const char *a : allowed)
        if (value == QLatin1String(a)) return value;
    return fallback;
}
} // namespace

StoryPayload storyPayload(const QString &caption, const QString &audience, const QStringList &selected, int hours,
                          bool allowReplies, bool allowReactions, const QJsonObject &editor) {
    StoryPayload p;
    p.caption = caption.trimmed();
    // The limit applies after trimming and counts UTF-16 units, so outer spaces cost nothing and
    // an emoji such as U+1F525 counts as two.
    if (p.caption.size() > 2048) throw ApiError(400, QStringLiteral("Подпись должна быть до 2048 символов"));
    if (audience != QLatin1String("everyone") && audience != QLatin1String("contacts") &&
        audience != QLatin1String("selected"))
        throw ApiError(400, QStringLiteral("Выберите аудиторию"));
    p.audience = audience;
    // Ids are required only for "selected"; with another audience they are still copied into the
    // payload.
    if (audience == QLatin1String("selected") && selected.isEmpty())
        throw ApiError(400, QStringLiteral("Выберите хотя бы одного человека"));
    if (hours != 6 && hours != 12 && hours != 24 && hours != 48)
        throw ApiError(400, QStringLiteral("Выберите время показа истории"));
    p.hours = hours;
    p.text = pevra::text(editor.value(QStringLiteral("text")));
    if (p.text.size() > 120) throw ApiError(400, QStringLiteral("Текст поверх истории должен быть до 120 символов"));
    // The first occurrence keeps its place, so a, b, a becomes a, b.
    for (const QString &id : selected)
        if (!p.selected.contains(id)) p.selected.append(id);
    p.allowReplies = allowReplies;
    p.allowReactions = allowReactions;
    p.color = oneOf(pevra::text(editor.value(QStringLiteral("color"))), {"white", "yellow", "pink"},
                    QStringLiteral("white"));
    p.position = oneOf(pevra::text(editor.value(QStringLiteral("position"))), {"top", "center", "bottom"},
                       QStringLiteral("center"));
    p.crop = pevra::text(editor.value(QStringLiteral("crop"))) == QLatin1String("cover") ? QStringLiteral("cover")
                                                                                       : QStringLiteral("contain");
    const QString emoji = pevra::text(editor.value(QStringLiteral("emoji")));
    // The match covers the whole sequence: U+2764 without its U+FE0F is not in the list and leaves
    // the emoji empty.
    p.emoji = storyEmoji().contains(emoji) ? emoji : QString();
    return p;
}

QByteArray StoryPayload::json(const QString &mediaId) const {
    // The editor object is finished first because it goes into the outer object as ready JSON
    // text.
    OrderedJsonObject e;
    e.add(QStringLiteral("text"), text);
    e.add(QStringLiteral("color"), color);
    e.add(QStringLiteral("position"), position);
    e.add(QStringLiteral("crop"), crop);
    e.add(QStringLiteral("emoji"), emoji);
    OrderedJsonObject o;
    o.add(QStringLiteral("caption"), caption);
    o.add(QStringLiteral("audience"), audience);
    o.add(QStringLiteral("selected"), QJsonArray::fromStringList(selected));
    o.add(QStringLiteral("hours"), hours);
    o.add(QStringLiteral("allow_replies"), allowReplies);
    o.add(QStringLiteral("allow_reactions"), allowReactions);
    o.addRaw(QStringLiteral("editor"), e.finish());
    // Null, the default argument, omits the member; an empty but non-null id would still be
    // written.
    if (!mediaId.isNull()) o.add(QStringLiteral("mediaId"), mediaId);
    return o.finish();
}

} // namespace pevra
