#include "core/controller/outbox.h"

#include "core/controller/ordered_json.h"

namespace pevra {

const QJsonObject *Outbox::find(const QString &clientId) const {
    const auto it = entries_.constFind(clientId);
    return it == entries_.cend() ? nullptr : &*it;
}

QJsonObject *Outbox::find(const QString &clientId) {
    const auto it = entries_.find(clientId);
    return it == entries_.end() ? nullptr : &*it;
}

void Outbox::insert(const QString &clientId, QJsonObject entry) {
    if (!entries_.contains(clientId)) {
        order_.append(clientId);
    }
    entries_.insert(clientId, std::move(entry));
}

bool Outbox::remove(const QString &clientId) {
    if (entries_.remove(clientId) == 0) {
        return false;
    }
    order_.removeOne(clientId);
    return true;
}

void Outbox::clear() {
    order_.clear();
    entries_.clear();
}

QByteArray Outbox::toJson() const {
    OrderedJsonObject out;
    for (const QString &key : order_) {
        out.add(key, entries_.value(key));
    }
    return out.finish();
}

} // namespace pevra
