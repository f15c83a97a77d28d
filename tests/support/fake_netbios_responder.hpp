#pragma once
// A NetBIOS name service peer for tests: a UDP socket on its own
// 127.x.y.z:137, served by the test's loop. It records every datagram and
// answers node-status queries as told: at once, late, twice, with a wrong
// transaction id, or not at all.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "mbus/io_watch.hpp"
#include "mbus/thin_runner.hpp"
#include "mbus/timer.hpp"

namespace testing_support {

struct NameEntry {
  std::string raw;  // 16 bytes; see padName
  bool group;
};

// A 15-character name padded with blanks, then the suffix byte.
std::string padName(const std::string& name, char suffix = '\0');
// A node status response with the given transaction id, name table and unit
// id (the first 6 bytes of its statistics; zeros when shorter).
std::string nodeStatusAnswer(uint16_t id, const std::vector<NameEntry>& names,
                             const std::string& unitId = {});

class FakeNetbiosResponder {
 public:
  enum class Mode { Answer, Twice, WrongId, Silent };

  // Binds address:137 (network order), served by loop.
  FakeNetbiosResponder(mbus::ThinRunner& loop, uint32_t address);
  ~FakeNetbiosResponder();
  FakeNetbiosResponder(const FakeNetbiosResponder&) = delete;
  FakeNetbiosResponder& operator=(const FakeNetbiosResponder&) = delete;

  uint32_t address() const { return address_; }

  Mode mode = Mode::Answer;
  // Answers wait this many timer units (10 ms) when not 0.
  uint32_t delayUnits = 0;
  std::vector<NameEntry> names = {{padName("WORKSTATION1"), false}, {padName("WORKGROUP"), true}};
  std::string unitId = std::string("\x52\x54\x00\x12\x34\x56", 6);

  // Every datagram received, in order, and the source port of the last.
  std::vector<std::string> received;
  uint16_t lastSourcePort = 0;
  size_t answersSent = 0;

  // Sends bytes to the port the last datagram came from.
  void sendBack(const std::string& bytes);

 private:
  void onReadable();

  mbus::ThinRunner& loop_;
  uint32_t address_;
  int fd_ = -1;
  mbus::IoWatch watch_;
  uint32_t lastSourceAddress_ = 0;
  std::list<mbus::Timer> delayed_;
};

}  // namespace testing_support
