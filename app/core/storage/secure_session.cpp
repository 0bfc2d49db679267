/*
 * The three operations share kKey, so a write replaces the earlier session and clear leaves
 * nothing to read.
 */
#include "core/storage/secure_session.h"

namespace pevra {

QCoro::Task<std::optional<QString>> SecureSession::read() {
    co_return co_await store_.read(kKey);
}

QCoro::Task<void> SecureSession::write(QString text) {
    co_await store_.write(kKey, std::move(text));
}

QCoro::Task<void> SecureSession::clear() {
    co_await store_.remove(kKey);
}

} // namespace pevra
