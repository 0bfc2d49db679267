/*
 * Lets the controller call its services without null checks: each class here answers with a fixed
 * result and keeps no state. The coroutine methods are only declared, because ServerEvent and
 * Message are forward declarations at this point and their bodies need the full types.
 */
#pragma once
// Stand-ins for services that the entry did not provide: nothing is ever under way, no secret chat
// is ready, and every list passes through unchanged.

#include "core/api/api_error.h"
#include "core/controller/controller_services.h"

namespace pevra {

// With active() fixed at false there is no call to end, so end() and reset() have nothing to do.
class InertCalls final : public CallService {
    Q_OBJECT
public:
    using CallService::CallService;
    [[nodiscard]] bool active() const override { return false; }
    QCoro::Task<void> handle(ServerEvent event) override;
    QCoro::Task<void> reconnect() override;
    QCoro::Task<void> end() override;
    QCoro::Task<void> reset() override;
    void dispose() override {}
};

class InertStickers final : public StickerService {
    Q_OBJECT
public:
    using StickerService::StickerService;
    QCoro::Task<void> refresh() override;
    QCoro::Task<void> initializePreferences() override;
    void applyPreferences(const QJsonObject &) override {}
    void reset() override {}
    void dispose() override {}
};

// ready() stays false and send() throws, while decrypt() hands the list back as it came: sealed
// messages remain in it, still sealed.
class InertSecrets final : public SecretChatService {
    Q_OBJECT
public:
    using SecretChatService::SecretChatService;
    QCoro::Task<void> initialize(QString ownerId) override;
    void reset() override {}
    void dispose() override {}
    QCoro::Task<void> forget(QString chatId) override;
    QCoro::Task<QJsonObject> open(QString chatId) override;
    [[nodiscard]] bool ready(const QString &) const override { return false; }
    QCoro::Task<QList<Message>> decrypt(QList<Message> messages) override;
    QCoro::Task<QList<Message>> decrypt(QString chatId, QList<Message> messages) override;
    QCoro::Task<QJsonObject> send(QString chatId, QString text) override;
};

} // namespace pevra
