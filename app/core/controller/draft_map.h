#pragma once
// The drafts per chat: chat id -> text, in insertion order, reporting every change to a callback
// (the controller's debounced save).

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace pevra {

class DraftMap {
public:
    explicit DraftMap(std::function<void()> onChange = {}) : onChange_(std::move(onChange)) {}

    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // The chat's draft, or none.
    [[nodiscard]] std::optional<QString> value(const QString &chatId) const;
    [[nodiscard]] bool contains(const QString &chatId) const { return values_.contains(chatId); }
    // The same text changes nothing; the empty text removes the entry. Every other call reports a
    // change, also an empty text that removed nothing.
    void set(const QString &chatId, const QString &text);
    // Returns the removed text; reports a change only when there was one.
    std::optional<QString> remove(const QString &chatId);
    // Reports a change only when the map was not empty.
    void clear();
    // The chat ids, in insertion order.
    [[nodiscard]] const QStringList &keys() const { return order_; }
    [[nodiscard]] qsizetype size() const { return order_.size(); }
    [[nodiscard]] bool isEmpty() const { return order_.isEmpty(); }

private:
    void changed() const;

    std::function<void()> onChange_;
    QStringList order_;
    QHash<QString, QString> values_;
};

} // namespace pevra
