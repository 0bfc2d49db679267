/*
 * Checks two separate steps of drawing a voice message: reading raw JSON peaks into kVoiceBars
 * heights between 0 and 1, and laying heights out as rectangles with a played part. The expected
 * numbers tie the bar count to 48, since 96 values pair up and a width of 480 gives slots of 10.
 * The geometry cases build their own heights, so they do not depend on the JSON step.
 */
#include "core/media/voice_peaks.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace pevra;

namespace {
// A JSON document in Qt holds an array or an object, so a bare 7 or null has to be wrapped. Text
// that does not parse comes back as Undefined, not as an error.
QJsonValue json(const char *text) {
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}
} // namespace

TEST(VoicePeaks, NoListGivesNoBars) {
    for (const char *raw : {"null", "\"1,2,3\"", "[]", "{\"a\":1}", "7"}) EXPECT_TRUE(voicePeaks(json(raw)).isEmpty()) << raw;
    EXPECT_TRUE(voicePeaks(QJsonValue(QJsonValue::Undefined)).isEmpty());
}

TEST(VoicePeaks, ScalingAndLenientValues) {
    const auto single = voicePeaks(json("[50]"));
    ASSERT_EQ(single.size(), kVoiceBars);
    for (double h : single) EXPECT_DOUBLE_EQ(h, 1.0);

    for (double h : voicePeaks(json("[0.5]"))) EXPECT_DOUBLE_EQ(h, 0.5); // never scaled up

    // "30", "x", null, 250, -5 read as 30, 0, 0, 100, 0.
    const auto mixed = voicePeaks(json("[\"30\", \"x\", null, 250, -5]"));
    ASSERT_EQ(mixed.size(), kVoiceBars);
    EXPECT_DOUBLE_EQ(mixed.front(), 0.3);
    EXPECT_DOUBLE_EQ(*std::max_element(mixed.begin(), mixed.end()), 1.0);
    // Bar 24 of 48 falls in the middle of the five values, on the null.
    EXPECT_DOUBLE_EQ(mixed[mixed.size() / 2], 0.0);
    EXPECT_DOUBLE_EQ(mixed.back(), 0.0);
}

TEST(VoicePeaks, ManyValuesTakeTheMaximumOfEachSlice) {
    QJsonArray raw;
    // Pair b holds 2b and 95 − 2b, so the larger value is the second one up to bar 23 and the
    // first one from bar 24 on. The overall peak is 95, at index 1.
    for (int i = 0; i < 96; ++i) raw.append(i % 2 == 0 ? i : 96 - i);
    const auto bars = voicePeaks(raw);
    ASSERT_EQ(bars.size(), kVoiceBars);
    double scale = 0;
    for (int i = 0; i < 96; ++i) scale = std::max(scale, raw[i].toDouble());
    for (int b = 0; b < kVoiceBars; ++b)
        EXPECT_DOUBLE_EQ(bars[b], std::max(raw[2 * b].toDouble(), raw[2 * b + 1].toDouble()) / scale) << b;
}

TEST(VoiceBars, Geometry) {
    QList<double> heights(kVoiceBars, 0.0);
    heights[1] = 1.0;
    const auto wide = voiceBarRects(heights, QSizeF(480, 40));
    ASSERT_EQ(wide.size(), kVoiceBars);
    EXPECT_DOUBLE_EQ(wide[0].width(), 3.5);
    EXPECT_DOUBLE_EQ(wide[0].height(), 3.0);  // a silent bar still shows
    EXPECT_DOUBLE_EQ(wide[1].height(), 36.0); // H − 4
    EXPECT_DOUBLE_EQ(wide[1].center().y(), 20.0);
    EXPECT_DOUBLE_EQ(wide[2].center().x(), 25.0); // centred in slot 2 of width 10
    EXPECT_DOUBLE_EQ(voiceBarRects(heights, QSizeF(96, 40))[0].width(), 1.5);
    EXPECT_TRUE(voiceBarRects({}, QSizeF(480, 40)).isEmpty());
}

TEST(VoiceBars, PlayedPart) {
    auto solid = [](double progress) {
        int count = 0;
        for (int i = 0; i < kVoiceBars; ++i) count += voiceBarPlayed(i, kVoiceBars, progress) ? 1 : 0;
        return count;
    };
    EXPECT_EQ(solid(0), 1);
    // Half of 48 is 24, and the bar at that position counts too: indices 0 to 24 make 25.
    EXPECT_EQ(solid(0.5), 25);
    EXPECT_EQ(solid(1), kVoiceBars);
}
