/*
 * Keeps a shared count of live holds; a hold with a null cell counts nothing.
 */
#include "core/engine/peer_stream.hpp"

namespace tolvane::engine {

InFlight::InFlight(Cell count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
}

InFlight& InFlight::operator=(InFlight&& o) noexcept {
    if (this != &o) {
        // Releases the old cell's count; the moved-from hold becomes null, so its destructor
        // subtracts nothing.
        if (count_) count_->fetch_sub(1);
        count_ = std::move(o.count_);
    }
    return *this;
}

InFlight::~InFlight() {
    if (count_) count_->fetch_sub(1);
}

}  // namespace tolvane::engine
