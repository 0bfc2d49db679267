#pragma once
// The composer's rules as plain values: what Enter does, the typing limit in user-perceived
// characters and the sending limit in UTF-16 units.

#include <QString>
#include <Qt>

#include <optional>

namespace pevra::composer {

inline constexpr int kMaxGraphemes = 4000;
inline constexpr int kMaxSendUnits = 4000;
inline constexpr int kMinLines = 1;
inline constexpr int kMaxLines = 6;

// User-perceived characters (grapheme clusters).
[[nodiscard]] int graphemeCount(const QString &text);
// The UTF-16 length of the first `graphemes` clusters of text (all of it when it has fewer).
[[nodiscard]] int graphemePrefixLength(const QString &text, int graphemes);

// The text a send takes: trimmed at both ends, 1..4000 UTF-16 units; none otherwise.
[[nodiscard]] std::optional<QString> sendableText(const QString &input);

enum class EnterAction { send, pass };
// A key reaching the input. Only a key-down of the main Enter, without Shift and outside an
// input-method composition, sends; numpad Enter and Shift+Enter are line breaks.
[[nodiscard]] EnterAction enterAction(int key, Qt::KeyboardModifiers modifiers, bool keyDown, bool composing);

} // namespace pevra::composer
