// Signs a release manifest for the update feed.
//
//   pevra-sign-release --key release-key.pem [--out stable.json] payload.json
//   pevra-sign-release --key release-key.pem --public-key
//
// The key is a P-256 private key in PEM, e.g. from
//   openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out release-key.pem
// --public-key prints the Base64 SubjectPublicKeyInfo to configure as PEVRA_UPDATE_KEY.

#include "release_signer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include <cstdio>
#include <exception>

// Exits with 2 when the key option is missing or the payload count is wrong, with 1 when reading,
// checking, signing or writing fails, and with 0 on success.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs a release manifest payload."));
    parser.addHelpOption();
    const QCommandLineOption keyOption(QStringLiteral("key"),
                                       QStringLiteral("P-256 private key in PEM."),
                                       QStringLiteral("file"));
    const QCommandLineOption outOption(QStringLiteral("out"),
                                       QStringLiteral("Where to write the manifest (default: stdout)."),
                                       QStringLiteral("file"));
    const QCommandLineOption publicOption(QStringLiteral("public-key"),
                                          QStringLiteral("Print the public key and exit."));
    parser.addOption(keyOption);
    parser.addOption(outOption);
    parser.addOption(publicOption);
    parser.addPositionalArgument(QStringLiteral("payload"),
                                 QStringLiteral("The inner manifest (a JSON object), signed byte for byte."));
    // process() ends the program itself for --help or an unknown option, so the code below runs
    // only on options that parsed.
    parser.process(app);

    if (!parser.isSet(keyOption)) {
        std::fputs("--key is required\n", stderr);
        return 2;
    }
    try {
        // Both modes load the key first. A missing file, malformed PEM or a key on another curve
        // throws here and reaches the catch block below.
        const auto key = pevra::ReleaseSigningKey::fromPemFile(parser.value(keyOption));
        // Returns before the positional arguments are counted, so this mode needs no payload and
        // ignores one if given.
        if (parser.isSet(publicOption)) {
            std::printf("%s\n", qPrintable(key.publicKeyBase64()));
            return 0;
        }
        const QStringList args = parser.positionalArguments();
        if (args.size() != 1) {
            std::fputs("exactly one payload file is needed\n", stderr);
            return 2;
        }
        QFile input(args.first());
        if (!input.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(args.first()));
            return 1;
        }
        // These exact bytes are checked, signed and embedded. Serializing the parsed document
        // instead could change spacing or key order, and the signature would then cover different
        // bytes.
        const QByteArray payload = input.readAll();
        QJsonParseError error{};
        // Broken or empty input gives a null document, for which isObject() is false, so one test
        // rejects it along with a top-level array such as [1].
        if (!QJsonDocument::fromJson(payload, &error).isObject()) {
            std::fputs("the payload is not a JSON object\n", stderr);
            return 1;
        }
        const QByteArray manifest = pevra::signRelease(key, payload);
        if (!parser.isSet(outOption)) {
            std::fwrite(manifest.constData(), 1, size_t(manifest.size()), stdout);
            return 0;
        }
        // QSaveFile writes to a temporary file and replaces the target only in commit(), so a
        // failed or short write leaves an earlier manifest in place.
        QSaveFile output(parser.value(outOption));
        if (!output.open(QIODevice::WriteOnly) || output.write(manifest) != manifest.size() ||
            !output.commit()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value(outOption)));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
