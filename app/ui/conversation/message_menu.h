#pragma once
// The message menu: which messages have one, its entries by kind, ownership and group role, and
// the bottom sheet with the quick reactions above the entries. The sheet only returns a choice:
// "react:" and an emoji, or "reply", "copy", "pin", "forward", "edit", "delete".

#include "core/model/chat.h"
#include "core/model/message.h"
#include "ui/kit/layers.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace pevra {

class EmojiPreferences;

namespace menu {

inline const QString kReactPrefix = QStringLiteral("react:");
inline const QStringList kQuickReactions = {
    QStringLiteral("\u2764\uFE0F"), QStringLiteral("👍"), QStringLiteral("🔥"), QStringLiteral("👎"),
    QStringLiteral("🥰"),         QStringLiteral("👏"), QStringLiteral("😁")};

// Confirmed by the server and not a secret-chat message.
[[nodiscard]] bool hasMenu(const Message &message);
[[nodiscard]] bool mine(const Message &message, const QString &meId);
// A personal chat, or a group where the user is owner or admin.
[[nodiscard]] bool mayPin(const Chat &chat);
[[nodiscard]] bool pinnedHere(const Message &message, const std::optional<Message> &pinned);
// Own text messages only.
[[nodiscard]] bool mayEdit(const Message &message, const QString &meId);
[[nodiscard]] QList<BottomSheet::Row> entries(const Message &message, const Chat &chat, const QString &meId,
                                              const std::optional<Message> &pinned);

} // namespace menu

// The row of quick reactions at the top of the sheet.
class QuickReactions : public QWidget {
    Q_OBJECT
public:
    QuickReactions(EmojiPreferences *prefs, std::function<void(QString emoji)> onPick,
                   QWidget *parent = nullptr);
};

// Opens the sheet over the window of anchor; onChoice gets the choice, never called on dismiss.
BottomSheet *openMessageMenu(QWidget *anchor, const QList<BottomSheet::Row> &rows, EmojiPreferences *prefs,
                             std::function<void(QString)> onChoice);

} // namespace pevra
