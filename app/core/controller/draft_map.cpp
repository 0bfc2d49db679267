/*
 * Holds the texts in a hash and their order in a separate list; both are updated together, and the
 * callback runs last so that it sees them in agreement.
 */
#include "core/controller/draft_map.h"

namespace pevra {

std::optional<QString> DraftMap::value(const QString &chatId) const {
    const auto it = values_.constFind(chatId);
    if (it == values_.cend()) {
        return std::nullopt;
    }
    return *it;
}

void DraftMap::set(const QString &chatId, const QString &text) {
    const auto it = values_.find(chatId);
    if (it != values_.end() && *it == text) {
        return;
    }
    if (text.isEmpty()) {
        if (it != values_.end()) {
            values_.erase(it);
            order_.removeOne(chatId);
        }
    } else if (it != values_.end()) {
        *it = text;
    } else {
        // Only a new chat is appended; editing an existing draft keeps its place in the order.
        values_.insert(chatId, text);
        order_.append(chatId);
    }
    changed();
}

std::optional<QString> DraftMap::remove(const QString &chatId) {
    const auto it = values_.find(chatId);
    if (it == values_.end()) {
        return std::nullopt;
    }
    // Copied out first, since erase() invalidates the iterator.
    QString text = *it;
    values_.erase(it);
    order_.removeOne(chatId);
    changed();
    return text;
}

void DraftMap::clear() {
    // Stops an already empty map from triggering a save.
    if (order_.isEmpty()) {
        return;
    }
    values_.clear();
    order_.clear();
    changed();
}

void DraftMap::changed() const {
    if (onChange_) {
        onChange_();
    }
}

} // namespace pevra
