#pragma once
// The fixed set of emoji the application knows, read once per process from the catalog asset.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace pevra {

class WebEmoji {
public:
    QString glyph;
    QString name;
    QString keywords;
    QString image;
    std::optional<QString> animated;
    int category = 0;
    QList<WebEmoji> variants;
    // The English name and keywords ("e", optional): searched after the Russian ones.
    QString english;

    // Throws std::runtime_error when a required key is missing or of another type.
    static WebEmoji fromJson(const QJsonObject &object);
    // tone: "" or one skin-tone modifier; the matching variant or the emoji itself.
    [[nodiscard]] const WebEmoji &withTone(const QString &tone) const;
};

class WebEmojiCatalog {
public:
    WebEmojiCatalog() = delete;

    static const QString kAsset;
    static const QStringList kTones;        // "" first, then light to dark
    static const QStringList kDefaults;     // offered when nothing is searched or recent

    // Reads the catalog once; a failed read leaves the catalog as it was and throws.
    static QCoro::Task<void> load();
    [[nodiscard]] static bool loaded();
    [[nodiscard]] static const QList<WebEmoji> &entries();

    [[nodiscard]] static QString key(const QString &text);
    [[nodiscard]] static const WebEmoji *find(const QString &glyph);
    [[nodiscard]] static QString fold(const QString &text);
    [[nodiscard]] static QList<WebEmoji> filter(int category, const QString &query,
                                                const QStringList &recent);
    [[nodiscard]] static bool emojiOnly(const QString &text);

    // Grapheme clusters of a text (extended clusters of Unicode segmentation).
    [[nodiscard]] static QStringList graphemes(const QString &text);

    // Tests only: forget what was read.
    static void resetForTest();

private:
    static void read_();
};

} // namespace pevra
