/*
 * Forwards reads, writes and removals to the store under the prefixed key, so "x" is kept under
 * "pevra.native.state.v1.x".
 */
#include "core/storage/secure_account_state.h"

namespace pevra {

QCoro::Task<std::optional<QString>> SecureAccountState::read(QString name) {
    co_return co_await store_.read(_key(name));
}

QCoro::Task<void> SecureAccountState::write(QString name, QString text) {
    co_await store_.write(_key(name), std::move(text));
}

QCoro::Task<void> SecureAccountState::remove(QString name) {
    co_await store_.remove(_key(name));
}

} // namespace pevra
