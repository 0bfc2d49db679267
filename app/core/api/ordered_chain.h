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

// Runs asynchronous steps one after another in the order they joined: each step starts when
// the previous one has ended, whatever its outcome.
//
//     OrderedChain::Turn turn = chain.join();
//     co_await turn.ready();
//     co_await step(); // the next step may start once `turn` is gone
class OrderedChain {
public:
    class Turn {
    public:
        Turn(std::shared_ptr<detail::ChainLink> previous, std::shared_ptr<detail::ChainLink> mine)
            : previous_(std::move(previous)), mine_(std::move(mine)) {}
        Turn(Turn &&) = default;
        Turn &operator=(Turn &&) = delete;
        ~Turn() {
            if (mine_) mine_->finish();
        }
        // Completes when every earlier step has ended.
        QCoro::Task<void> ready();

    private:
        std::shared_ptr<detail::ChainLink> previous_;
        std::shared_ptr<detail::ChainLink> mine_;
    };

    [[nodiscard]] Turn join();
    // Joins now and runs step in its turn; completes when step has ended, with its failure.
    // Inside a coroutine, name the lambda before `co_await chain.run(step)`: g++ 12 loses
    // references held by the captures of a lambda temporary written inside a co_await.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> step);
    [[nodiscard]] bool idle() const { return !tail_ || tail_->done; }

private:
    std::shared_ptr<detail::ChainLink> tail_;
};

} // namespace pevra
