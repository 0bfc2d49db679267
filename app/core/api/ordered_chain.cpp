#include "core/api/ordered_chain.h"

#include <QCoro/QCoroSignal>

namespace pevra {

OrderedChain::Turn OrderedChain::join() {
    auto mine = std::make_shared<detail::ChainLink>();
    auto previous = std::exchange(tail_, mine);
    return Turn(std::move(previous), std::move(mine));
}

QCoro::Task<void> OrderedChain::Turn::ready() {
    // The link is kept alive by this turn; no other object is touched after the wait.
    std::shared_ptr<detail::ChainLink> previous = previous_;
    if (previous && !previous->done) co_await qCoro(previous.get(), &detail::ChainLink::finished);
}

namespace {

QCoro::Task<void> runInTurn(std::shared_ptr<OrderedChain::Turn> turn,
                            std::shared_ptr<std::function<QCoro::Task<void>()>> step) {
    co_await turn->ready();
    co_await (*step)();
}

} // namespace

// Not a coroutine itself: the step is moved to the heap before any coroutine frame sees it.
QCoro::Task<void> OrderedChain::run(std::function<QCoro::Task<void>()> step) {
    auto turn = std::make_shared<Turn>(join());
    auto held = std::make_shared<std::function<QCoro::Task<void>()>>(std::move(step));
    return runInTurn(std::move(turn), std::move(held));
}

} // namespace pevra
