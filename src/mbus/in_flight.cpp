#include "mbus/in_flight.hpp"

namespace mbus {

InFlight::InFlight(InFlightSet& set, std::function<void()> cancel)
    : loop_{&set, std::move(cancel)} {
  set.items_.insert(this);
}

InFlight::~InFlight() {
  for (Membership* m : {&loop_, &sender_})
    if (m->set) m->set->items_.erase(this);
}

void InFlight::joinSender(InFlightSet& sender, std::function<void()> abandon) {
  if (sender_.set || &sender == loop_.set) return;
  sender_ = {&sender, std::move(abandon)};
  sender.items_.insert(this);
}

InFlightSet::~InFlightSet() {
  for (InFlight* item : items_) item->in(this).set = nullptr;
}

void InFlightSet::cancelAll() {
  while (!items_.empty()) {
    InFlight* item = *items_.begin();
    // Out first: the ending destroys the record, and one that failed to
    // would otherwise come round again for ever.
    items_.erase(items_.begin());
    InFlight::Membership& m = item->in(this);
    m.set = nullptr;
    // Moved out: it runs while its record is destroyed.
    std::function<void()> end = std::move(m.end);
    if (end) end();
  }
}

}  // namespace mbus
