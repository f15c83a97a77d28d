#pragma once
// Work done for a sender that has not been answered yet: a request in
// flight. The Looper knows each piece, so that a stopping service can let it
// finish for a while and then end what is left itself, answering every
// sender and releasing every probe. The sender's own set knows its pieces
// too, so that a sender that goes away takes its work with it.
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

  // Joins the set of the sender's work as well (see SenderShare), once.
  // abandon must destroy the object holding this record without answering:
  // nobody is left to read the answer.
  void joinSender(InFlightSet& sender, std::function<void()> abandon);

 private:
  friend class InFlightSet;
  struct Membership {
    InFlightSet* set = nullptr;
    std::function<void()> end;
  };
  Membership& in(const InFlightSet* set) { return loop_.set == set ? loop_ : sender_; }

  Membership loop_;
  Membership sender_;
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
  // Ends every piece of work in the set, also any that an ending starts,
  // each the way it joined this set (cancelled or abandoned). Not from
  // inside the work's own handlers: call it between loop passes.
  void cancelAll();

 private:
  friend class InFlight;
  std::unordered_set<InFlight*> items_;
};

}  // namespace mbus
