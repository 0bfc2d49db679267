/*
 * Turns loosely typed JSON peaks into a fixed number of relative bar heights, then lays such
 * heights out as rectangles and tells which are played. Each peak is cleaned, the list is
 * resampled to the bar count, and the result is scaled by its loudest bar.
 */
#include "core/media/voice_peaks.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace pevra {

namespace {
double peakValue(const QJsonValue &value) {
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else {
        // Numeric text counts as its number; booleans, null, lists and objects fail the conversion
        // and become 0.
        QString text;
        if (value.isString()) text = value.toString();
        else if (value.isBool()) text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        bool ok = false;
        number = text.trimmed().toDouble(&ok);
        if (!ok) number = 0;
    }
    // Must precede the clamp, which would let NaN through and turn infinity into a full peak.
    if (!std::isfinite(number)) return 0;
    return std::clamp(number, 0.0, 100.0);
}
} // namespace

QList<double> voicePeaks(const QJsonValue &raw) {
    if (!raw.isArray() || raw.toArray().isEmpty()) return {};
    const QJsonArray array = raw.toArray();
    QList<double> values;
    values.reserve(array.size());
    for (const QJsonValue &v : array) values.append(peakValue(v));
    const qsizetype n = values.size();
    QList<double> buckets;
    buckets.reserve(kVoiceBars);
    for (qsizetype i = 0; i < kVoiceBars; ++i) {
        // Each bar takes the loudest peak of its share. With 96 peaks bar 1 covers peaks 2 and 3.
        // With 10 peaks bars 0 to 4 all start at 0, and start + 1 keeps each from being empty, so
        // they repeat the first peak.
        const qsizetype start = i * n / kVoiceBars;
        const qsizetype end = std::min(n, std::max(start + 1, (i + 1) * n / kVoiceBars));
        double top = 0;
        for (qsizetype k = start; k < end; ++k) top = std::max(top, values[k]);
        buckets.append(top);
    }
    // The floor of 1 avoids division by zero in silence. With a loudest bar of 40, a peak of 20
    // becomes 0.5.
    const double scale = std::max(1.0, *std::max_element(buckets.cbegin(), buckets.cend()));
    for (double &b : buckets) b = std::clamp(b / scale, 0.0, 1.0);
    return buckets;
}

QList<QRectF> voiceBarRects(const QList<double> &heights, QSizeF strip) {
    QList<QRectF> rects;
    if (heights.isEmpty()) return rects;
    const double slot = strip.width() / double(heights.size());
    // A strip 240 wide with 48 bars has slots of 5 and bars of 2.9, centred in their slots. The
    // 3.0 below keeps silent bars visible.
    const double barWidth = std::clamp(slot * 0.58, 1.5, 3.5);
    rects.reserve(heights.size());
    for (qsizetype i = 0; i < heights.size(); ++i) {
        const double h = std::max(3.0, heights[i] * (strip.height() - 4));
        rects.append(QRectF(double(i) * slot + (slot - barWidth) / 2, (strip.height() - h) / 2, barWidth, h));
    }
    return rects;
}

// Compares the bar's left edge: at progress 0.5 of 48 bars, bar 24 is played. Bar 0 is played
// already at 0.
bool voiceBarPlayed(int index, int count, double progress) {
    return count > 0 && double(index) / double(count) <= progress;
}

} // namespace pevra
