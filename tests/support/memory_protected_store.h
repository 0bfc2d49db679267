#pragma once
// An in-memory ProtectedStore for tests of every area. It can be told to fail each kind of
// operation and to finish operations after a delay, so that callers' ordering shows.

#include "core/storage/protected_store.h"

#include <QCoro/QCoroTimer>
#include <QMap>
#include <QStringList>

#include <chrono>
#include <stdexcept>

namespace pevra::test {

class MemoryProtectedStore : public pevra::ProtectedStore {
public:
    QMap<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;
    // Each operation waits this long before it takes effect (0: at once, without yielding).
    std::chrono::milliseconds delay{0};
    // "read <key>", "write <key>=<value>", "remove <key>" in the order they took effect.
    QStringList log;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await pause();
        if (failReads) throw std::runtime_error("protected store: read failed");
        log << QStringLiteral("read ") + key;
        if (auto it = values.constFind(key); it != values.cend()) co_return *it;
        co_return std::nullopt;
    }

    QCoro::Task<void> write(QString key, QString value) override {
        co_await pause();
        if (failWrites) throw std::runtime_error("protected store: write failed");
        log << QStringLiteral("write ") + key + QLatin1Char('=') + value;
        values.insert(key, value);
    }

    QCoro::Task<void> remove(QString key) override {
        co_await pause();
        if (failRemoves) throw std::runtime_error("protected store: remove failed");
        log << QStringLiteral("remove ") + key;
        values.remove(key);
    }

private:
    QCoro::Task<void> pause() {
        if (delay.count() > 0) co_await QCoro::sleepFor(delay);
    }
};

} // namespace pevra::test
