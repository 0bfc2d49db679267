#pragma once
// Sizes, paddings, radii and colours of the conversation screens, in logical pixels.

#include <QColor>

namespace pevra::conv {

// The list column.
inline constexpr int kColumnMaxWidth = 780;
inline constexpr int kColumnSidePadding = 14;
inline constexpr int kRowGap = 3;              // between bubbles of one run
inline constexpr int kRowGapNewSender = 9;     // when the sender changes
inline constexpr int kEstimatedRowHeight = 62; // rows not laid out yet

// The date separator chip.
inline constexpr int kSeparatorHeight = 44;
inline constexpr int kSeparatorChipHeight = 26;
inline constexpr int kSeparatorChipPadding = 12;
inline constexpr int kSeparatorFontPx = 12;

// The older-messages item at the top.
inline constexpr int kTopItemHeight = 48;
inline constexpr int kSpinnerSize = 20;

// The bubble box.
inline constexpr qreal kBubbleWidthCompact = 0.86;
inline constexpr qreal kBubbleWidthWide = 0.78;
inline constexpr int kBubbleMinWidth = 100;
inline constexpr int kBubbleMaxWidth = 560;
inline constexpr qreal kBubbleRadius = 16;
inline constexpr qreal kBubbleSharpRadius = 5;
inline constexpr qreal kTailWidth = 7;
inline constexpr int kBubblePadX = 12;
inline constexpr int kBubblePadTop = 7;
inline constexpr int kBubblePadBottom = 6;
inline constexpr int kPartGap = 4;
inline constexpr qreal kHighlightWidth = 2;

// Texts.
inline constexpr int kBodyFontPx = 15;
inline constexpr int kSmallFontPx = 13;
inline constexpr int kFooterFontPx = 12;
inline constexpr int kSystemFontPx = 13;
// An emoji-only message in the device's emoji style: the glyph size of a 54-pixel emoji.
inline constexpr int kJumboFontPx = 48;
inline constexpr int kSystemRowHeight = 30;

// The reply quote.
inline constexpr int kQuoteBar = 3;
inline constexpr int kQuotePadX = 8;
inline constexpr int kQuotePadY = 5;
inline constexpr qreal kQuoteRadius = 6;
inline constexpr int kQuoteBodyLines = 2;

// Sticker and media placeholders (the media screens draw the real parts there).
inline constexpr int kStickerSize = 160;
inline constexpr int kMediaWidth = 260;
inline constexpr int kMediaHeight = 170;
inline constexpr int kMediaRowHeight = 54; // voice and document rows
inline constexpr qreal kMediaRadius = 10;

// Footer.
inline constexpr int kFooterGap = 8; // between the last text line and an inline footer
inline constexpr int kMarkSize = 16; // delivery mark
inline constexpr int kMarkGap = 3;

// Reaction chips.
inline constexpr int kChipHeight = 26;
inline constexpr int kChipPadX = 8;
inline constexpr int kChipEmoji = 17;
inline constexpr int kChipGap = 5;
inline constexpr int kChipCountFontPx = 13;

// Gestures.
inline constexpr int kSwipeReplyDistance = 54;
inline constexpr int kLongPressMs = 500;
inline constexpr int kDragSlop = 6;

// Colours.
inline constexpr QRgb kMineTop = 0xFF8C62F7;
inline constexpr QRgb kMineBottom = 0xFF6E45E6;
inline constexpr QRgb kOtherLight = 0xFFFFFFFF;
inline constexpr QRgb kOtherDark = 0xFF26242E;
inline constexpr QRgb kLightViolet = 0xFFE0D4FF; // forwarded mark and time on own bubbles
inline constexpr QRgb kLightRed = 0xFFFFB3B3;    // failure mark and retry button
inline constexpr QRgb kReadMark = 0xFFE0D4FF;
inline constexpr QRgb kDeliveredMark = 0xFFD2C2E6;
inline constexpr QRgb kSentMark = 0xFFD2C2E6;
inline constexpr QRgb kQuoteShadeMine = 0x26FFFFFF;
inline constexpr QRgb kQuoteShadeLight = 0x147C52CA;
inline constexpr QRgb kQuoteShadeDark = 0x1FB399F6;
inline constexpr QRgb kChipMine = 0x33FFFFFF;
inline constexpr QRgb kChipLight = 0x1A7C52CA;
inline constexpr QRgb kChipDark = 0x26B399F6;
inline constexpr QRgb kPlaceholderLight = 0xFFE9E5F2;
inline constexpr QRgb kPlaceholderDark = 0xFF34313D;
inline constexpr QRgb kSelectionMine = 0x66FFFFFF;
inline constexpr QRgb kChipFillLight = 0xCCFFFFFF; // separator chip over the wallpaper
inline constexpr QRgb kChipFillDark = 0xB3222128;
inline constexpr QRgb kBubbleShadow = 0x14000000;

} // namespace pevra::conv
