/*
 * Reads a server event stream byte by byte. `feed` passes each byte through `validate`, collects
 * it into line_ and hands completed lines to `line`, which gathers the name and data until an
 * empty line closes the event. All of this state lives in the parser, so a chunk may end anywhere.
 * `parseEvents` runs the same parser over a complete list of chunks and turns a failure into an
 * exception.
 */
#include "core/api/server_event.h"

#include "core/api/transport_error.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace pevra {

// A lead byte sets how many continuation bytes follow and may narrow the range of the first one;
// the range then widens again. E2 82 AC passes with pending_ going 2, 1, 0, while ED A0 fails
// because A0 is above 9F.
bool EventParser::validate(unsigned char b) {
    if (pending_ > 0) {
        if (b < lower_ || b > upper_) return false;
        --pending_;
        lower_ = 0x80;
        upper_ = 0xBF;
        return true;
    }
    if (b < 0x80) return true;
    if (b >= 0xC2 && b <= 0xDF) {
        pending_ = 1;
    } else if (b == 0xE0) {
        pending_ = 2;
        lower_ = 0xA0; // no overlong forms
    } else if (b == 0xED) {
        pending_ = 2;
        upper_ = 0x9F; // no surrogates
    } else if (b >= 0xE1 && b <= 0xEF) {
        pending_ = 2;
    } else if (b == 0xF0) {
        pending_ = 3;
        lower_ = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        pending_ = 3;
    } else if (b == 0xF4) {
        pending_ = 3;
        upper_ = 0x8F; // nothing above U+10FFFF
    } else {
        return false;
    }
    return true;
}

QList<ServerEvent> EventParser::feed(QByteArrayView chunk) {
    QList<ServerEvent> out;
    for (char c : chunk) {
        if (failed_) break;
        const auto b = static_cast<unsigned char>(c);
        if (!validate(b)) {
            failed_ = true;
            break;
        }
        if (b == '\r') {
            line(out);
            afterCr_ = true;
        } else if (b == '\n') {
            // The LF of a CRLF pair is swallowed, even when the CR ended the previous chunk;
            // otherwise it would count as an empty line and close the event early.
            if (!afterCr_) line(out);
            afterCr_ = false;
        } else {
            afterCr_ = false;
            line_.append(c);
        }
    }
    return out;
}

void EventParser::finish() {
    if (pending_ > 0) failed_ = true;
    line_.clear();
    data_.clear();
    name_ = QStringLiteral("message");
}

void EventParser::line(QList<ServerEvent> &out) {
    // A line break inside an unfinished sequence fails validation, so line_ holds whole characters
    // here.
    const QString text = QString::fromUtf8(line_);
    line_.clear();
    if (text.startsWith(QLatin1String("event:"))) {
        name_ = text.mid(6).trimmed();
    } else if (text.startsWith(QLatin1String("data:"))) {
        QString rest = text.mid(5);
        if (rest.startsWith(QLatin1Char(' '))) rest.remove(0, 1);
        data_.append(rest);
    } else if (text.isEmpty()) {
        // Lines "event: ping", "data: {"a":" and "data: 1}" followed by an empty line give the
        // event ping with {"a":1}. Data that is not a JSON object is dropped without failing the
        // stream, and the name falls back to "message" either way.
        if (!data_.isEmpty()) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(data_.join(QLatin1Char('\n')).toUtf8(), &error);
            if (error.error == QJsonParseError::NoError && doc.isObject())
                out.append(ServerEvent{name_, doc.object()});
        }
        data_.clear();
        name_ = QStringLiteral("message");
    }
}

QList<ServerEvent> parseEvents(const QList<QByteArray> &chunks) {
    EventParser parser;
    QList<ServerEvent> out;
    for (const QByteArray &chunk : chunks) {
        out += parser.feed(chunk);
        if (parser.failed()) break;
    }
    // A throw discards the events parsed so far, unlike `feed`.
    if (!parser.failed()) parser.finish();
    if (parser.failed())
        throw TransportError(TransportError::Kind::Malformed,
                             QStringLiteral("Сервер прислал повреждённые данные событий"));
    return out;
}

} // namespace pevra
