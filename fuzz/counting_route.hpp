#pragma once
// The way back of a probe a fuzz target drives: counts the replies (there
// must be exactly one) and keeps the last.
#include "mbus/message.hpp"
#include "mbus/reserved.hpp"

struct CountingRoute : mbus::ReplyRoute {
  int replies = 0;
  mbus::message last;
  void deliver(const mbus::message&, mbus::message&& reply) override {
    ++replies;
    last = std::move(reply);
  }
  uint32_t permissions() const override { return mbus::ALL_PERMISSIONS; }
};
