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
    // Each operation waits delay plus its own delay before it takes effect (0: at once,
    // without yielding), so tests can make a later operation finish first.
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds readDelay{0};
    std::chrono::milliseconds writeDelay{0};
    std::chrono::milliseconds removeDelay{0};
    // "read <key>", "write <key>=<value>", "remove <key>" in the order they took effect.
    QStringList log;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await pause(readDelay);
        if (failReads) throw std::runtime_error("protected store: read failed");
        log.append(QStringLiteral("read %1").arg(key));
        if (auto it = values.constFind(key); it != values.cend()) co_return *it;
        co_return std::nullopt;
    }

    QCoro::Task<void> write(QString key, QString value) override {
        co_await pause(writeDelay);
        if (failWrites) throw std::runtime_error("protected store: write failed");
        log.append(QStringLiteral("write %1=%2").arg(key, value));
        values.insert(key, value);
    }

    QCoro::Task<void> remove(QString key) override {
        co_await pause(removeDelay);
        if (failRemoves) throw std::runtime_error("protected store: remove failed");
        log.append(QStringLiteral("remove %1").arg(key));
        values.remove(key);
    }

private:
    QCoro::Task<void> pause(std::chrono::milliseconds own) {
        const auto total = delay + own;
        if (total.count() > 0) co_await QCoro::sleepFor(total);
    }
};

} // namespace pevra::test
