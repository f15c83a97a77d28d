#include "support/http_fixture.hpp"

#include "support/ip_addr.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

SondedWithHttp startSondedWithHttp(const testkit::TempDir& dir, uint32_t address,
                                   const testkit::Env& more) {
  testkit::Env env = {{"SONDE_BUS", "unix:" + dir.file("s.sock")},
                      {"SONDE_HTTP", support::IPAddr{address}.str() + ":0"},
                      {"SONDE_MODULES", dir.file("modules.yml")}};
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
