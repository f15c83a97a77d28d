/*
 * Implements the checks and start-up behind the HTTP endpoint fixtures: expectFamilyCase fetches
 * /probe twice through the in-process server, and startSondedWithHttp spawns sonded and learns the
 * port it was given.
 */
#include "support/http_fixture.hpp"

#include "support/ip_addr.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

namespace {
// Prepending a newline lets the first line match too; a match needs the whole line, ended by "\n",
// so "probe_success 1" does not match "probe_success 10".
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}
}  // namespace

void InProcessHttp::expectFamilyCase(const FamilyCase& c, bool lookedUp) {
  const std::string query = "/probe?module=" + std::string(c.module) + "&target=" + c.target;
  // The request runs on a thread so that this thread can keep running the loop that serves it.
  const HttpAnswer a = onThread([&] { return httpGet(address, port, query); });
  EXPECT_EQ(a.status, 200) << query << ": " << a.body;
  EXPECT_TRUE(hasLine(a.body, std::string("probe_success ") + c.success))
      << query << ": " << a.body;
  EXPECT_TRUE(hasLine(a.body, std::string("probe_ip_protocol ") + c.protocol))
      << query << ": " << a.body;
  if (lookedUp) {
    // A value starting "0." is under one second; the next check rules out exactly zero, so a name
    // lookup must have taken some time.
    EXPECT_NE(a.body.find("\nprobe_dns_lookup_time_seconds 0."), std::string::npos) << a.body;
    EXPECT_FALSE(hasLine(a.body, "probe_dns_lookup_time_seconds 0.000000"))
        << query << ": " << a.body;
  } else {
    EXPECT_TRUE(hasLine(a.body, "probe_dns_lookup_time_seconds 0.000000"))
        << query << ": " << a.body;
  }
  // The same query with debug=true returns the probe's log, where the expected line is searched.
  const HttpAnswer log = onThread([&] { return httpGet(address, port, query + "&debug=true"); });
  EXPECT_NE(log.body.find(c.logLine), std::string::npos) << query << ": " << log.body;
}

SondedWithHttp startSondedWithHttp(const testkit::TempDir& dir, uint32_t address,
                                   const testkit::Env& more) {
  // Port 0 in SONDE_HTTP lets the kernel pick the port, read back below from the output.
  testkit::Env env = {{"SONDE_BUS", "unix:" + dir.file("s.sock")},
                      {"SONDE_HTTP", support::IPAddr{address}.str() + ":0"},
                      {"SONDE_MODULES", dir.file("modules.yml")}};
  // Entries of more replace the defaults of the same name.
  for (const auto& [name, value] : more) env[name] = value;
  SondedWithHttp s{testkit::Process::spawn({SONDE_BIN_DIR "/sonded"}, env)};
  static const std::string kListening = "http: listening on ";
  // Serving its bus too: it takes its signals by then.
  if (!s.process.waitForOutput(kListening, std::chrono::seconds(10)) ||
      !testkit::waitForUnixSocket(dir.file("s.sock")))
    return s;
  const std::string out = s.process.output();
  const size_t colon = out.find(':', out.find(kListening) + kListening.size());
  s.port = uint16_t(std::stoi(out.substr(colon + 1)));
  return s;
}

}  // namespace testing_support
