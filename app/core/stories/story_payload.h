#pragma once
// The settings of a story as the create and edit requests carry them, checked and in the
// member order the server documents.

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace pevra {

// The six reactions and overlay emoji of stories, in the order they are offered.
[[nodiscard]] const QStringList &storyEmoji();

struct StoryPayload {
    QString caption;
    QString audience;
    QStringList selected;
    int hours = 24;
    bool allowReplies = true;
    bool allowReactions = true;
    QString text;
    QString color;
    QString position;
    QString crop;
    QString emoji;

    // The JSON text of the body; with a media id the "mediaId" member follows the others.
    [[nodiscard]] QByteArray json(const QString &mediaId = QString()) const;
};

// Checks the settings (ApiError 400 with the first broken rule) and normalises them: caption
// trimmed, duplicates of the selected ids dropped, editor values outside their lists replaced
// by the defaults.
[[nodiscard]] StoryPayload storyPayload(const QString &caption, const QString &audience, const QStringList &selected,
                                        int hours, bool allowReplies, bool allowReactions, const QJsonObject &editor);

} // namespace pevra
