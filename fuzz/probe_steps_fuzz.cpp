// Drives the probes' step machines (TcpProbe::onData, UdpProbe::onDatagram)
// with arbitrary chunk sequences against fixed scripts, without a network:
// each probe gets a transport that was never connected, the harness plays
// the loop's part. Checked for every input: exactly one reply, of a kind the
// events justify, and for the TCP probe the bytes written are the script's
// sends in order.
//
// Input: byte 0 picks the script, byte 1 the flags, then events: a length
// byte L and L bytes of data (a chunk or datagram); L = 255 is the
// transport's failure (TCP: the connection closes; UDP: a failed receive).
// Script 0 takes its first pattern from the input: a length byte and bytes.
// Flag 32 adds reject patterns to every step.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "counting_route.hpp"
#include "mbus/looper.hpp"
#include "mbus/message.hpp"
#include "mbus/reserved.hpp"
#include "net/tcp_connection.hpp"
#include "net/udp_socket.hpp"
#include "probe/expect_pattern.hpp"
#include "probe/tcp_probe.hpp"
#include "probe/udp_probe.hpp"
#include "protocol/fields.hpp"
#include "quiet_output.hpp"

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

namespace {

struct Script {
  std::string expect1, expect2, expect3;
};

using namespace std::string_literals;
const Script kScripts[] = {
    {},  // 0: expect1 from the input
    {},  // no patterns at all
    {"220 "s, ""s, ""s},
    {"^\\+OK"s, "\\+PONG\r\n"s, ""s},
    {"a\0b"s, "\0\0"s, "x$"s},
    {"(foo|ba[rz])+"s, ""s, "end"s},
    {""s, "HELLO"s, "^.*\r\n"s},
    {"([a-z]+"s, ""s, ""s},  // does not compile
    {"ok"s, "("s, "z"s},
    {""s, ""s, "never"s},
    {"^$"s, "^"s, "$"s},
    {"\\x00\\xff"s, "[^\\x00]{3}"s, "(?s).{4}"s},
};
constexpr size_t kScriptCount = sizeof kScripts / sizeof kScripts[0];

struct Event {
  bool failure;
  std::string data;
};

// True when written is the size of the first k sends together, for some k.
bool isPrefixOfSends(size_t written, const std::vector<std::string>& sends) {
  size_t expected = 0;
  if (written == expected) return true;
  for (const std::string& s : sends) {
    expected += s.size();
    if (written == expected) return true;
  }
  return false;
}

}  // namespace

// Reaches the probes' private step machines (a friend of both).
class ProbeDriver {
 public:
  static void runTcp(mbus::Looper& looper, const mbus::message& request,
                     const std::vector<Event>& events, CountingRoute& route, size_t& written) {
    auto* probe = new TcpProbe(looper);
    probe->request = request;
    probe->armTimeout();
    probe->connection = support::makeRef<TcpConnection>(looper);
    // Kept past the probe's end, to read what the probe wrote to it.
    support::Ref<TcpConnection> conn = probe->connection;
    probe->begin();
    if (route.replies == 0) probe->onData(nullptr, 0);  // established
    for (const Event& e : events) {
      if (route.replies != 0) break;
      if (e.failure) {
        probe->onClose("connection closed");
      } else if (!e.data.empty()) {        // the connection never hands over 0 bytes
        const std::string chunk = e.data;  // exactly its size
        probe->onData(chunk.data(), static_cast<uint32_t>(chunk.size()));
      }
    }
    if (route.replies == 0) probe->onClose("connection closed");
    written = conn->pending();
  }

  static void runUdp(mbus::Looper& looper, const mbus::message& request,
                     const std::vector<Event>& events, CountingRoute& route) {
    auto* probe = new UdpProbe(looper);
    probe->request = request;
    probe->armTimeout();
    probe->udpSocket = support::makeRef<UdpSocket>(looper);
    probe->begin();
    for (const Event& e : events) {
      if (route.replies != 0) break;
      const std::string payload = e.data;  // exactly its size
      Datagram d;
      d.failed = e.failure;
      d.error = e.failure ? ECONNREFUSED : 0;
      d.length = e.failure ? 0 : static_cast<int32_t>(payload.size());
      d.data = e.failure ? nullptr : reinterpret_cast<const uint8_t*>(payload.data());
      probe->onDatagram(d);
    }
    // Ends the probe still waiting, as a receive that fails would.
    if (route.replies == 0) {
      Datagram d;
      d.error = ECONNREFUSED;
      probe->onDatagram(d);
    }
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceStandardOutput();
  // The probes' timers and replies need a loop; its timers never run here.
  static mbus::Looper* const looper = new mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  static const bool declared = (declareServiceFields(), true);
  // Holding the fixed patterns keeps them compiled in the engine's shared
  // table, so a run spends its time in the step machines, not in RE2.
  static const std::vector<support::Ref<ExpectPattern>> warm = [] {
    std::vector<support::Ref<ExpectPattern>> held;
    for (const Script& s : kScripts)
      for (const std::string* p : {&s.expect1, &s.expect2, &s.expect3})
        if (!p->empty()) held.push_back(support::makeRef<ExpectPattern>(*p));
    return held;
  }();
  (void)warm;
  (void)declared;

  if (size < 2) return 0;
  const Script& fixed = kScripts[data[0] % kScriptCount];
  const uint8_t flags = data[1];
  const bool tcp = flags & 1;
  const bool skipFirst = flags & 2;
  const bool noInitialSend = flags & 4;
  size_t at = 2;

  Script script = fixed;
  if (data[0] % kScriptCount == 0 && at < size) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    script.expect1.assign(reinterpret_cast<const char*>(data) + at + 1, n);
    at += 1 + n;
  }
  std::vector<Event> events;
  while (at < size) {
    const uint8_t n = data[at++];
    if (n == 255) {
      events.push_back({true, {}});
      continue;
    }
    const size_t len = std::min<size_t>(n, size - at);
    events.push_back({false, std::string(reinterpret_cast<const char*>(data) + at, len)});
    at += len;
  }

  mbus::message request;
  request.insert<u32_id>(FLD_CMD, tcp ? CMD_TCP_PROBE : CMD_UDP_PROBE);
  request.insert<u32_id>(FLD_TIMEOUT, 5000);
  // Lengths 6, 8 and 10: every sum of a prefix tells which sends went out.
  const std::vector<std::string> sends = {flags & 8 ? "" : "HELO\r\n", "PING 1\r\n",
                                          flags & 16 ? "" : "QUIT now\r\n"};
  if (!sends[0].empty()) request.insert<string_id>(FLD_SEND1, sends[0]);
  request.insert<string_id>(FLD_SEND2, sends[1]);
  if (!sends[2].empty()) request.insert<string_id>(FLD_SEND3, sends[2]);
  if (!script.expect1.empty()) request.insert<string_id>(FLD_EXPECT1, script.expect1);
  if (!script.expect2.empty()) request.insert<string_id>(FLD_EXPECT2, script.expect2);
  if (!script.expect3.empty()) request.insert<string_id>(FLD_EXPECT3, script.expect3);
  if (skipFirst) request.insert<bool_id>(FLD_SKIP_FIRST_EXPECT, true);
  if (noInitialSend) request.insert<bool_id>(FLD_NO_INITIAL_SEND, true);
  if (flags & 32) {
    // Reject patterns: plain, with zero bytes, and one that does not compile.
    request.insert<string_id>(FLD_REJECT1, "^-ERR"s);
    request.insert<string_id>(FLD_REJECT2, "\\x00{2}"s);
    request.insert<string_id>(FLD_REJECT3, "(no"s);
  }
  auto route = std::make_shared<CountingRoute>();
  request.setRoute(route);

  size_t written = 0;
  if (tcp)
    ProbeDriver::runTcp(*looper, request, events, *route, written);
  else
    ProbeDriver::runUdp(*looper, request, events, *route);
  // Transports let go are destroyed after a loop pass; one with nothing to
  // wait for frees them, so they do not pile up from input to input.
  looper->runOnce(0);

  // Exactly one reply, whatever came in.
  if (route->replies != 1) std::abort();
  const mbus::message& reply = route->last;
  const uint32_t status = reply.get<u32_id>(mbus::FLD_STATUS, 99);
  if (!reply.has(FLD_ELAPSED)) std::abort();
  // Every TCP reply says whether it got connected; only failures name a step.
  if (tcp != reply.has(FLD_CONNECTED)) std::abort();
  if (reply.get<string_id>(FLD_RECEIVED).size() > 256) std::abort();
  if (status == mbus::STATUS_OK) {
    if (reply.has(mbus::FLD_ERR_TEXT) || reply.has(FLD_STEP)) std::abort();
    if (tcp != reply.get<bool_id>(FLD_CONNECTED)) std::abort();
  } else if (status == mbus::STATUS_FAILED) {
    if (reply.get<string_id>(mbus::FLD_ERR_TEXT).empty()) std::abort();
    if (reply.get<u32_id>(FLD_STEP, 99) > 3) std::abort();
  } else {
    std::abort();  // no timeout can come: the timer never runs
  }

  // A pattern that cannot compile, met in step 0, ends the probe with why.
  const ExpectPattern first(script.expect1);
  if (!script.expect1.empty() && !first.compiled() && !(tcp && skipFirst) &&
      reply.get<string_id>(mbus::FLD_ERR_TEXT).rfind("bad pattern: ", 0) != 0)
    std::abort();

  if (tcp) {
    // The sends go out in the script's order, each at most once; the third
    // only where a second pattern was waited for.
    std::vector<std::string> expected;
    if (!noInitialSend) expected.push_back(sends[0]);
    expected.push_back(sends[1]);
    if (!script.expect2.empty()) expected.push_back(sends[2]);
    if (!isPrefixOfSends(written, expected)) std::abort();
  }
  return 0;
}
