#pragma once
// QJsonObject sorts its keys. Where the order of members matters (the outbox and drafts of the
// local record) the text is written and read here in document order.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace pevra {

// Writes one JSON object, members in the order they are added.
class OrderedJsonObject {
public:
    void add(const QString &key, const QJsonValue &value);
    void addRaw(const QString &key, const QByteArray &json);
    [[nodiscard]] QByteArray finish() const;

private:
    QByteArray body_;
};

// The compact JSON text of any value.
[[nodiscard]] QByteArray jsonText(const QJsonValue &value);

// The compact text of an object with the members named in `order` first, in that order, and the
// others after them; a member found in `written` is put in as that JSON text instead of its value.
[[nodiscard]] QByteArray orderedText(const QJsonObject &object, const QStringList &order,
                                     const QHash<QString, QByteArray> &written = {});

// The member names, in document order and without repeats, of the object that is the value of
// the top-level member `member` of a valid JSON object text; empty when it is not an object.
[[nodiscard]] QStringList memberOrder(QByteArrayView json, const QString &member);

} // namespace pevra
