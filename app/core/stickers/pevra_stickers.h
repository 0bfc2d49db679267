#pragma once
// The account's sticker and custom-emoji packs as the server reports them, the two emoji
// preferences the server stores (style and animation), and the recently used emoji, kept only
// on this device in the protected per-account store.

#include "core/api/ordered_chain.h"
#include "core/controller/controller_services.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace pevra {

class PevraController;

class PevraStickers final : public StickerService {
    Q_OBJECT
public:
    static constexpr int kMaxRecent = 40;

    PevraStickers(PevraApi &api, AccountIdSource accountId, SecureAccountState &store, QObject *parent = nullptr);

    [[nodiscard]] const QList<QJsonObject> &packs() const { return packs_; }
    // Newest first.
    [[nodiscard]] const QStringList &recentEmoji() const { return recentEmoji_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool installing() const { return installing_; }
    [[nodiscard]] bool animation() const { return animation_; }
    // "illustrated" or "system".
    [[nodiscard]] const QString &emojiStyle() const { return emojiStyle_; }
    [[nodiscard]] const std::optional<QString> &error() const { return error_; }
    [[nodiscard]] PevraApi &api() const { return api_; }

    QCoro::Task<void> refresh() override;
    QCoro::Task<void> initializePreferences() override;
    void applyPreferences(const QJsonObject &prefs) override;
    // Fails with the request's ApiError; the fields stay as they were then.
    QCoro::Task<void> savePreferences(QJsonObject changes);
    QCoro::Task<void> setAnimation(bool value);
    QCoro::Task<void> setStyle(QString style);
    QCoro::Task<void> install(QString packId, bool installed);
    // A copy of the first item with this id, with "packId" set to its pack's id.
    [[nodiscard]] std::optional<QJsonObject> item(const QString &stickerId) const;
    QCoro::Task<void> rememberEmoji(QString glyph);
    void reset() override;
    void dispose() override;

    // The name of the recent-emoji record of an account.
    [[nodiscard]] QString recentRecordName(const QString &accountId) const;

private:
    void notify();
    [[nodiscard]] bool current(int generation) const { return !disposed_ && generation_ == generation; }
    void takePacks(const QJsonObject &response);
    // One fetch or change of the packs under its single-flight flag.
    QCoro::Task<void> packsRequest(bool PevraStickers::*busy, QString path, std::optional<QJsonValue> body,
                                   QString method);

    PevraApi &api_;
    AccountIdSource accountId_;
    SecureAccountState &store_;
    QList<QJsonObject> packs_;
    QStringList recentEmoji_;
    bool loading_ = false;
    bool installing_ = false;
    bool animation_ = true;
    QString emojiStyle_ = QStringLiteral("illustrated");
    std::optional<QString> error_;
    bool disposed_ = false;
    int generation_ = 0;
    // Counts every preferences value taken, so an answer to an older request never overwrites
    // one that arrived (from the event stream) while it was on its way.
    int preferencesTaken_ = 0;
    OrderedChain recentChain_;
};

// The text a failure shows: an ApiError's message, else the generic one.
[[nodiscard]] QString failureText(const std::exception_ptr &failure);

// The controller's sticker service when it is the real one; null for a stand-in.
[[nodiscard]] PevraStickers *stickersOf(const PevraController *controller);

// What the entry hands to the controller as ControllerServices::stickers.
[[nodiscard]] std::function<std::unique_ptr<StickerService>(PevraApi &, AccountIdSource, SecureAccountState &)>
stickersFactory();

} // namespace pevra
