#include "core/api/ordered_chain.h"

#include <QCoro/QCoroSignal>

namespace pevra {

QCoro::Task<void> OrderedChain::run(std::function<QCoro::Task<void>()> step) {
    auto previous = tail_;
    auto mine = std::make_shared<detail::ChainLink>();
    tail_ = mine;
    // The chain object may be gone when we resume; only the links are touched from here on.
    if (previous && !previous->done) co_await qCoro(previous.get(), &detail::ChainLink::finished);
    struct Finish {
        detail::ChainLink *link;
        ~Finish() { link->finish(); }
    } finish{mine.get()};
    co_await step();
}

} // namespace pevra
