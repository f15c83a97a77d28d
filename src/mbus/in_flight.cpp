#include "mbus/in_flight.hpp"

namespace mbus {

InFlight::InFlight(InFlightSet& set, std::function<void()> cancel)
    : set_(&set), cancel_(std::move(cancel)) {
  set_->items_.insert(this);
}

InFlight::~InFlight() {
  if (set_) set_->items_.erase(this);
}

InFlightSet::~InFlightSet() {
  for (InFlight* item : items_) item->set_ = nullptr;
}

void InFlightSet::cancelAll() {
  while (!items_.empty()) {
    InFlight* item = *items_.begin();
    // Out first: the cancel destroys the record, and one that failed to
    // would otherwise come round again for ever.
    items_.erase(items_.begin());
    item->set_ = nullptr;
    // Moved out: it runs while its record is destroyed.
    std::function<void()> cancel = std::move(item->cancel_);
    if (cancel) cancel();
  }
}

}  // namespace mbus
