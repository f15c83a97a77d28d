#pragma once
// Work done for a sender that has not been answered yet: a request in
// flight. The Looper knows each piece, so that a stopping service can let it
// finish for a while and then end what is left itself, answering every
// sender and releasing every probe.
#include <cstddef>
#include <functional>
#include <unordered_set>

namespace mbus {

class InFlightSet;

// The record of one piece of work, held by the object that does it.
class InFlight {
 public:
  // Joins set (a Looper's). cancel must answer the sender and destroy the
  // object holding this record.
  InFlight(InFlightSet& set, std::function<void()> cancel);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  friend class InFlightSet;
  InFlightSet* set_ = nullptr;
  std::function<void()> cancel_;
};

class InFlightSet {
 public:
  InFlightSet() = default;
  // Records still in it are let go: they outlive the set unharmed.
  ~InFlightSet();
  InFlightSet(const InFlightSet&) = delete;
  InFlightSet& operator=(const InFlightSet&) = delete;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Cancels every piece of work in the set, also any that a cancel starts.
  // Not from inside the work's own handlers: call it between loop passes.
  void cancelAll();

 private:
  friend class InFlight;
  std::unordered_set<InFlight*> items_;
};

}  // namespace mbus
