/*
 * Writes JSON objects with their members in a chosen order and reads that order back from text.
 * Writing collects members in a byte buffer, and nested objects can be handed in as finished text
 * so that their own order survives. Reading walks the raw bytes, since a parsed QJsonObject has
 * already lost the order, and leaves the decoding of strings to QJsonDocument.
 */
#include "core/controller/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace pevra {

// QJsonDocument holds only an object or an array at the top, so the value is wrapped in an array
// and the two brackets are cut off: "a" becomes ["a"] and then "a" again.
QByteArray jsonText(const QJsonValue &value) {
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void OrderedJsonObject::add(const QString &key, const QJsonValue &value) {
    addRaw(key, jsonText(value));
}

// The text goes in as it is, so it must be valid JSON. The key passes through jsonText(), which
// quotes and escapes it. Repeated keys are not merged.
void OrderedJsonObject::addRaw(const QString &key, const QByteArray &json) {
    if (!body_.isEmpty()) {
        body_ += ',';
    }
    body_ += jsonText(key);
    body_ += ':';
    body_ += json;
}

QByteArray OrderedJsonObject::finish() const {
    return '{' + body_ + '}';
}

// With order b, x and the object {"a":1,"b":2} the result is {"b":2,"a":1}: x is skipped because
// the object lacks it, and a follows in the object's sorted order. A name listed twice in the
// order would be written twice.
QByteArray orderedText(const QJsonObject &object, const QStringList &order,
                       const QHash<QString, QByteArray> &written) {
    OrderedJsonObject out;
    const auto put = [&](const QString &key) {
        const auto text = written.constFind(key);
        if (text != written.cend()) {
            out.addRaw(key, *text);
        } else {
            out.add(key, object.value(key));
        }
    };
    for (const QString &key : order) {
        if (object.contains(key)) {
            put(key);
        }
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!order.contains(it.key())) {
            put(it.key());
        }
    }
    return out.finish();
}

namespace {

// A forward reader over text that QJsonDocument has already accepted.
class Scanner {
public:
    explicit Scanner(QByteArrayView text) : text_(text) {}

    // Skips white space first and gives a NUL at the end of the text, which matches no JSON token
    // and so ends the callers' loops.
    [[nodiscard]] char peek() {
        skipSpace();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    void take() { ++pos_; }
    // Steps over the ':' after a member name.
    void colon() {
        skipSpace();
        ++pos_;
    }

    // A string token, decoded.
    QString string() {
        skipSpace();
        const qsizetype start = pos_;
        ++pos_; // opening quote
        while (pos_ < text_.size() && text_[pos_] != '"') {
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string.
            pos_ += text_[pos_] == '\\' ? 2 : 1;
        }
        ++pos_; // closing quote
        const QByteArray token = '[' + text_.sliced(start, pos_ - start).toByteArray() + ']';
        return QJsonDocument::fromJson(token).array().at(0).toString();
    }

    void skipValue() {
        const char c = peek();
        if (c == '"') {
            string();
            return;
        }
        if (c == '{' || c == '[') {
            // Counts both kinds of bracket together, which is enough for text known to be well
            // formed. In [1,{"a":"]"}] the depth goes 1, 2, 1, 0; the bracket inside the string is
            // not counted because strings are stepped over whole.
            int depth = 0;
            do {
                const char d = peek();
                if (d == '"') {
                    string();
                    continue;
                }
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    --depth;
                }
                take();
            } while (depth > 0 && pos_ < text_.size());
            return;
        }
        // A number, true, false or null ends at a delimiter, which is left unread for the caller.
        while (pos_ < text_.size()) {
            const char d = text_[pos_];
            if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') {
                return;
            }
            ++pos_;
        }
    }

    [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }

private:
    void skipSpace() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    QByteArrayView text_;
    qsizetype pos_ = 0;
};

} // namespace

QStringList memberOrder(QByteArrayView json, const QString &member) {
    QStringList keys;
    Scanner in(json);
    if (in.peek() != '{') {
        return keys;
    }
    in.take();
    // QJsonDocument keeps the last of repeated members; their place here is that of the first.
    bool found = false;
    while (!in.atEnd() && in.peek() == '"') {
        const QString name = in.string();
        in.colon();
        if (name == member && in.peek() == '{') {
            // Starts over on each occurrence of the member, so the last one decides, as it does in
            // the parsed object.
            keys.clear();
            found = true;
            in.take();
            QSet<QString> seen;
            while (!in.atEnd() && in.peek() == '"') {
                const QString key = in.string();
                in.colon();
                in.skipValue();
                if (!seen.contains(key)) {
                    seen.insert(key);
                    keys.append(key);
                }
                if (in.peek() == ',') {
                    in.take();
                }
            }
            in.take(); // '}'
        } else {
            // A later occurrence that is not an object cancels the keys gathered from an earlier
            // one.
            if (name == member) {
                keys.clear();
                found = false;
            }
            in.skipValue();
        }
        if (in.peek() == ',') {
            in.take();
        }
    }
    return found ? keys : QStringList{};
}

} // namespace pevra
