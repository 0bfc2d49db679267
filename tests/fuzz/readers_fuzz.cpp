// The lenient readers take any JSON value without failing, and keep their few promises.

#include "core/model/readers.h"
#include "fuzz_input.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

using namespace pevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Wrapped in a list, so that scalars reach the readers too.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + fuzz::bytesOf(data, size) + "]");
    for (const QJsonValue &value : doc.array()) {
        (void)object(value);
        (void)objects(value);
        (void)text(value, QStringLiteral("-"));
        const qint64 n = number(value);
        if (value.isDouble()) {
            const double d = value.toDouble();
            // Whole numbers keep every digit, also beyond 2^53; others are truncated.
            if (value.toInteger(0) == value.toInteger(1) && std::isfinite(d))
                fuzz::require(n == value.toInteger(), "a whole number lost digits");
            else if (std::isfinite(d) && std::fabs(d) < 9.0e18)
                fuzz::require(n == qint64(std::trunc(d)), "a number is not truncated towards zero");
        }
        fuzz::require(flag(value) == (value.isBool() ? value.toBool() : value.isDouble() && value.toDouble() == 1.0),
                      "flag holds for something but true and 1");
        if (value.isArray())
            for (const QJsonObject &o : objects(value)) (void)number(o.value(QLatin1String("id")));
    }
    return 0;
}
