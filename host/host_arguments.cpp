/*
 * Turns the raw argv into Qt strings, one list entry for each argument after the program path, so
 * an unreadable argument still keeps its position.
 */
#include "host/host_arguments.h"

#include <QStringDecoder>

#include <cstring>

namespace pevra {

QStringList hostArguments(int argc, const char *const *argv) {
    QStringList out;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(QByteArrayView(argv[i], qsizetype(std::strlen(argv[i]))));
        if (decoder.hasError()) text.clear();
        if (text.size() > kMaxArgumentUnits) {
            int cut = kMaxArgumentUnits;
            // A high surrogate in the last kept unit would lose its partner, so the cut moves back
            // to 32766.
            if (text.at(cut - 1).isHighSurrogate()) --cut;
            text.truncate(cut);
        }
        out << text;
    }
    return out;
}

} // namespace pevra
