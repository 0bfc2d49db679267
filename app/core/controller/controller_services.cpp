/*
 * Gives the inert services their coroutine bodies, which finish without waiting for anything.
 * Sending a secret text is the exception: it fails with a 403, so the controller reports it rather
 * than taking the text as sent.
 */
#include "core/controller/controller_services.h"

#include "core/api/server_event.h"
#include "core/controller/inert_services.h"
#include "core/model/message.h"

namespace pevra {

QCoro::Task<void> InertCalls::handle(ServerEvent) { co_return; }
QCoro::Task<void> InertCalls::reconnect() { co_return; }
QCoro::Task<void> InertCalls::end() { co_return; }
QCoro::Task<void> InertCalls::reset() { co_return; }

QCoro::Task<void> InertStickers::refresh() { co_return; }
QCoro::Task<void> InertStickers::initializePreferences() { co_return; }

QCoro::Task<void> InertSecrets::initialize(QString) { co_return; }
QCoro::Task<void> InertSecrets::forget(QString) { co_return; }
QCoro::Task<QJsonObject> InertSecrets::open(QString) { co_return QJsonObject{}; }
QCoro::Task<QList<Message>> InertSecrets::decrypt(QList<Message> messages) { co_return messages; }
QCoro::Task<QList<Message>> InertSecrets::decrypt(QString, QList<Message> messages) { co_return messages; }
QCoro::Task<QJsonObject> InertSecrets::send(QString, QString) {
    throw ApiError(403, QStringLiteral("Ключ этого чата находится на другом устройстве. Откройте чат там, где его создали или приняли."));
    // Never reached, but it makes the function a coroutine: the exception is then kept in the task
    // and rethrown at the caller's co_await.
    co_return QJsonObject{};
}

} // namespace pevra
