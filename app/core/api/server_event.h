#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace pevra {

// One event of the server's event stream.
struct ServerEvent {
    QString name;
    QJsonObject data;

    friend bool operator==(const ServerEvent &, const ServerEvent &) = default;
};

// The incremental reader of the event stream's body. Chunks may split lines, CRLF pairs and
// UTF-8 sequences anywhere. Bytes that are not strict UTF-8 make the parser fail: `feed` still
// returns the events completed before the bad byte and `failed()` turns true for good.
class EventParser {
public:
    [[nodiscard]] QList<ServerEvent> feed(QByteArrayView chunk);
    // End of input: an unfinished UTF-8 sequence fails; an event not ended by an empty line is dropped.
    void finish();
    [[nodiscard]] bool failed() const { return failed_; }

private:
    void line(QList<ServerEvent> &out);
    bool validate(unsigned char byte);

    QByteArray line_;
    bool afterCr_ = false;
    bool failed_ = false;
    // Strict UTF-8 state: continuation bytes still expected and the range allowed for the next one.
    int pending_ = 0;
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;
    QString name_ = QStringLiteral("message");
    QStringList data_;
};

// Parses a whole stream given as chunks; throws TransportError (Malformed) on bytes that are
// not UTF-8.
[[nodiscard]] QList<ServerEvent> parseEvents(const QList<QByteArray> &chunks);

} // namespace pevra
