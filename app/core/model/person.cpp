/*
 * Each getter reads the stored JSON object anew through the lenient readers, so nothing is cached
 * and a missing key gives empty text, 0 or false.
 */
#include "core/model/person.h"

#include "core/model/readers.h"

namespace pevra {

QString Person::id() const { return text(raw_.value(QLatin1String("id"))); }

QString Person::name() const {
    QString value = text(raw_.value(QLatin1String("name")));
    // Trimming serves only this test: "  " falls back, while " Ann " keeps its spaces.
    if (value.trimmed().isEmpty())
        return QStringLiteral("Пользователь");
    return value;
}

QString Person::username() const { return text(raw_.value(QLatin1String("username"))); }

QString Person::bio() const { return text(raw_.value(QLatin1String("bio"))); }

QString Person::avatar() const { return text(raw_.value(QLatin1String("avatar_id"))); }

qint64 Person::color() const { return number(raw_.value(QLatin1String("color"))); }

bool Person::online() const {
    // Hidden presence wins even when the object also says online is true.
    return !hiddenPresence() && flag(raw_.value(QLatin1String("online")));
}

bool Person::hiddenPresence() const { return flag(raw_.value(QLatin1String("presence_hidden"))); }

qint64 Person::lastSeen() const { return number(raw_.value(QLatin1String("last_seen"))); }

QString Person::status() const { return text(raw_.value(QLatin1String("status"))); }

} // namespace pevra
