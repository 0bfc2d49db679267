#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

namespace pevra {

namespace detail {
class ChainLink : public QObject {
    Q_OBJECT
public:
    bool done = false;
    void finish() {
        done = true;
        emit finished();
    }
signals:
    void finished();
};
} // namespace detail

// Runs asynchronous steps one after another in the order they were queued: each step starts
// when the previous one has ended, whatever its outcome. `run` completes when its own step has
// ended and rethrows that step's failure.
class OrderedChain {
public:
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> step);
    [[nodiscard]] bool idle() const { return !tail_ || tail_->done; }

private:
    std::shared_ptr<detail::ChainLink> tail_;
};

} // namespace pevra
