#pragma once
// Read-only view over the server's JSON object of a user.

#include <QJsonObject>
#include <QString>

namespace pevra {

class Person {
public:
    Person() = default;
    explicit Person(QJsonObject raw) : raw_(std::move(raw)) {}

    [[nodiscard]] const QJsonObject &raw() const { return raw_; }

    [[nodiscard]] QString id() const;
    // "name" when it holds more than white space (returned untrimmed), else "Пользователь".
    [[nodiscard]] QString name() const;
    [[nodiscard]] QString username() const;
    [[nodiscard]] QString bio() const;
    // Media id of the avatar picture; empty when there is none.
    [[nodiscard]] QString avatar() const;
    [[nodiscard]] qint64 color() const;
    // Never true while the person hides their presence.
    [[nodiscard]] bool online() const;
    [[nodiscard]] bool hiddenPresence() const;
    // Milliseconds since the epoch; 0 when never reported.
    [[nodiscard]] qint64 lastSeen() const;
    [[nodiscard]] QString status() const;

    friend bool operator==(const Person &a, const Person &b) { return a.raw_ == b.raw_; }

private:
    QJsonObject raw_;
};

} // namespace pevra

// Shared pointers inside: lists may move them with memcpy.
Q_DECLARE_TYPEINFO(pevra::Person, Q_RELOCATABLE_TYPE);
