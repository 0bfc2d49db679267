#pragma once
// The loudness peaks of a voice message as bar heights, and where the bars of a strip lie.

#include <QJsonValue>
#include <QList>
#include <QRectF>
#include <QSizeF>

namespace pevra {

inline constexpr int kVoiceBars = 48;

// 48 heights in 0..1 from the server's raw "peaks" (any JSON), or none when it holds no list.
[[nodiscard]] QList<double> voicePeaks(const QJsonValue &raw);

// One rounded bar per height in a strip of the given size, in order.
[[nodiscard]] QList<QRectF> voiceBarRects(const QList<double> &heights, QSizeF strip);

// Whether bar i of n is in the played part at this progress.
[[nodiscard]] bool voiceBarPlayed(int index, int count, double progress);

} // namespace pevra
