#pragma once
// The emoji preferences every emoji picture follows, kept in step with the account's choice in
// the sticker service: one object per service, made on first use.

namespace pevra {

class EmojiPreferences;
class PevraController;
class PevraStickers;

// Null without a real sticker service.
[[nodiscard]] EmojiPreferences *emojiPreferencesFor(PevraStickers *stickers);
[[nodiscard]] EmojiPreferences *emojiPreferencesFor(const PevraController *controller);

} // namespace pevra
