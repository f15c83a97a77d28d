/*
 * Builds NetBIOS node-status answers byte by byte and runs a fake responder on a UDP socket bound
 * to port 137 and watched by the test's loop. Each readable event records the datagram and its
 * source. A datagram is answered only if it is 50 bytes long and byte 47 is 0x21, the type value
 * the answer also carries. The answer is shaped by mode and sent either at once or from a timer
 * kept in delayed_.
 */
#include "support/fake_netbios_responder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "mbus/thin_runner.hpp"
#include "support/loopback.hpp"

namespace testing_support {

std::string padName(const std::string& name, char suffix) {
  // Longer names are cut and shorter ones filled with blanks, so every result is 16 bytes:
  // padName("WORKGROUP") is 9 letters, 6 blanks and the suffix.
  std::string raw = name.substr(0, 15);
  raw.resize(15, ' ');
  raw.push_back(suffix);
  return raw;
}

std::string nodeStatusAnswer(uint16_t id, const std::vector<NameEntry>& names,
                             const std::string& unitId) {
  std::string p;
  auto put16 = [&p](unsigned v) {
    p.push_back(static_cast<char>(v >> 8));
    p.push_back(static_cast<char>(v));
  };
  put16(id);
  put16(0x8400);  // response, authoritative
  put16(0);       // QDCOUNT
  put16(1);       // ANCOUNT
  put16(0);
  put16(0);
  // The fixed name field is the 33 bytes copied as given, then the zero byte below.
  p.append(" CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 33);
  p.push_back('\0');
  put16(0x21);
  put16(1);
  put16(0);
  put16(0);  // TTL
  const size_t statistics = 46;
  // The length counts the name-count byte, 18 bytes per entry (16 name bytes and 2 flag bytes) and
  // the statistics: with the two default names, 1 + 36 + 46 = 83.
  put16(static_cast<unsigned>(1 + 18 * names.size() + statistics));
  p.push_back(static_cast<char>(names.size()));
  for (const auto& n : names) {
    p.append(n.raw);
    // Bit 0x8000 of each entry's flags marks a group name; 0x0400 is set on every entry.
    put16(n.group ? 0x8400 : 0x0400);
  }
  // The statistics open with the unit id (MAC address).
  p.append(unitId.substr(0, 6));
  // The statistics are always 46 bytes: a 6-byte unit id is followed by 40 zeros, and an empty one
  // gives 46 zeros.
  p.append(statistics - std::min<size_t>(unitId.size(), 6), '\0');
  return p;
}

FakeNetbiosResponder::FakeNetbiosResponder(mbus::ThinRunner& loop, uint32_t address)
    : loop_(loop), address_(address) {
  fd_ = boundUdpSocket(address, 137);
  EXPECT_FALSE(watch_.start(loop, fd_, mbus::EV_READ, [this](unsigned) { onReadable(); }));
}

FakeNetbiosResponder::~FakeNetbiosResponder() {
  // Pending timers go first, because their callbacks call sendBack on fd_, which is closed below.
  delayed_.clear();
  watch_.stop();
  ::close(fd_);
}

void FakeNetbiosResponder::sendBack(const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = lastSourceAddress_;
  to.sin_port = htons(lastSourcePort);
  EXPECT_EQ(
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(bytes.size()));
  ++answersSent;
}

void FakeNetbiosResponder::onReadable() {
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  received.emplace_back(buf, static_cast<size_t>(n));
  lastSourceAddress_ = from.sin_addr.s_addr;
  lastSourcePort = ntohs(from.sin_port);
  // Only node-status queries are answered.
  if (mode == Mode::Silent || n != 50 || buf[47] != 0x21) return;
  uint16_t id =
      static_cast<uint16_t>(static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]));
  // Flipping the top bit gives an answer whose transaction id differs from the query's.
  if (mode == Mode::WrongId) id = static_cast<uint16_t>(id ^ 0x8000);
  const std::string answer = nodeStatusAnswer(id, names, unitId);
  const int copies = mode == Mode::Twice ? 2 : 1;
  if (delayUnits == 0) {
    for (int i = 0; i < copies; ++i) sendBack(answer);
    return;
  }
  // The source is copied because a later datagram overwrites lastSourceAddress_ and lastSourcePort
  // before the timer fires; the callback restores them so sendBack reaches this query's sender.
  const uint32_t sourceAddress = lastSourceAddress_;
  const uint16_t sourcePort = lastSourcePort;
  // A std::list keeps each Timer at a fixed address while more are added.
  delayed_.emplace_back(loop_, delayUnits, [this, answer, copies, sourceAddress, sourcePort] {
    lastSourceAddress_ = sourceAddress;
    lastSourcePort = sourcePort;
    for (int i = 0; i < copies; ++i) sendBack(answer);
  });
}

}  // namespace testing_support
