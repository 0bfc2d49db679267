#include "core/updates/update_cancellation.h"

#include <algorithm>

namespace pevra {

int UpdateCancellation::listen(Listener listener) {
    const int id = nextId_++;
    if (cancelled_) {
        listener();
        return id;
    }
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void UpdateCancellation::remove(int id) {
    std::erase_if(listeners_, [id](const auto &entry) { return entry.first == id; });
}

void UpdateCancellation::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // A listener may remove itself or others; those registered now are called regardless.
    const auto listeners = std::exchange(listeners_, {});
    for (const auto &[id, listener] : listeners) listener();
}

} // namespace pevra
