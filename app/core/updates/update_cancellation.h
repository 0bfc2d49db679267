#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace pevra {

// The cancellation of one download: a flag and the listeners that stop its transfer.
class UpdateCancellation {
public:
    using Listener = std::function<void()>;

    // Calls the listener at once when already cancelled, else keeps it until cancel() or
    // remove(). The id returned removes it.
    int listen(Listener listener);
    void remove(int id);
    // Sets the flag once and calls the listeners registered at that moment, in order.
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_; }

private:
    bool cancelled_ = false;
    int nextId_ = 1;
    std::vector<std::pair<int, Listener>> listeners_;
};

} // namespace pevra
