#pragma once
// The merge rule written out step by step, reading the JSON each time, with a stable sort so
// that ties come out in a fixed order. Fast list code is checked against it.

#include "core/model/message.h"
#include "core/model/readers.h"

#include <QList>

#include <algorithm>
#include <tuple>

namespace pevra::test {

inline QList<Message> literalMerge(const QList<Message> &list, const QList<Message> &incoming) {
    QList<Message> copy = list;
    for (const Message &m : incoming) {
        const qint64 id = number(m.raw().value(QLatin1String("id")));
        copy.removeIf([&](const Message &x) {
            return (id > 0 && id == number(x.raw().value(QLatin1String("id")))) ||
                   (!m.clientId().isEmpty() && m.clientId() == x.clientId() &&
                    text(m.raw().value(QLatin1String("sender_id"))) ==
                        text(x.raw().value(QLatin1String("sender_id"))));
        });
        copy.append(m);
    }
    std::stable_sort(copy.begin(), copy.end(), [](const Message &a, const Message &b) {
        const qint64 ta = number(a.raw().value(QLatin1String("created_at")));
        const qint64 tb = number(b.raw().value(QLatin1String("created_at")));
        if (ta != tb) return ta < tb;
        return number(a.raw().value(QLatin1String("id"))) < number(b.raw().value(QLatin1String("id")));
    });
    return copy;
}

// Messages equal in time and id may come in either order; this puts them in a fixed one.
inline QList<Message> normalized(QList<Message> list) {
    std::stable_sort(list.begin(), list.end(), [](const Message &a, const Message &b) {
        return std::tuple(a.time(), a.id(), a.clientId(), a.raw().value(QLatin1String("body")).toString(),
                          int(a.delivery())) < std::tuple(b.time(), b.id(), b.clientId(),
                                                          b.raw().value(QLatin1String("body")).toString(),
                                                          int(b.delivery()));
    });
    return list;
}

} // namespace pevra::test
