/*
 * Looks for an EmojiPreferences among the service's direct children and otherwise creates one
 * there, so the parent owns it and later calls find the same object.
 */
#include "ui/stickers/emoji_binding.h"

#include "core/stickers/pevra_stickers.h"
#include "ui/kit/emoji.h"

namespace pevra {

EmojiPreferences *emojiPreferencesFor(PevraStickers *stickers) {
    if (!stickers)
        return nullptr;
    if (auto *existing = stickers->findChild<EmojiPreferences *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto *prefs = new EmojiPreferences(stickers);
    const auto follow = [prefs, stickers] {
        prefs->setEmojiStyle(stickers->emojiStyle());
        prefs->setAnimation(stickers->animation());
    };
    QObject::connect(stickers, &StickerService::changed, prefs, follow);
    // The signal covers only later changes, so the current values are copied here once.
    follow();
    return prefs;
}

EmojiPreferences *emojiPreferencesFor(const PevraController *controller) {
    return emojiPreferencesFor(stickersOf(controller));
}

} // namespace pevra
