// `sonde call` answers alike whichever way the command travels: in the same
// process, over the unix bus, over NATS. Each transport hands its bytes to
// one inbound road (decode, command field, policy check, handleCmd), the
// in-process client too, so a message one refuses every one refuses, with
// the same answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "testkit/nats_server.hpp"
#include "testkit/process.hpp"

using testing_support::program;
using testing_support::UnixSonded;

namespace {

struct CallCase {
  const char* name;
  std::vector<std::string> fields;
  const char* out;  // sonde's whole standard output
};

const CallCase kCallCases[] = {
    // An address, but no command field.
    {"NoCommandField",
     {"3=127.0.0.1"},
     "error code=0xff0003 text=\"bad message: missing command field\"\n"},
    // Field 3 is an address (be32); 5 is a number.
    {"AddressGivenAsANumber",
     {"0xff0007=3", "3=5"},
     "error code=0xff0003 text=\"bad message: field 3: expected be32, got u32\"\n"},
    {"UnknownCommand", {"0xff0007=99"}, "error code=0xff0001 text=\"unknown command\"\n"},
};

void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.name;
}

class CallOnEveryTransport : public ::testing::TestWithParam<CallCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(unixService.serving()) << unixService.process().output();
    ASSERT_TRUE(nats.ready()) << nats.log();
    natsService = std::make_unique<testkit::Process>(testkit::Process::spawn(
        {program("sonded")}, {{"SONDE_BUS", nats.url()}, {"SONDE_NAME", name}}));
    // A command sent before the service subscribed is sent again until it
    // did (for a few seconds): being connected is enough.
    ASSERT_TRUE(natsService->waitForOutput("nats: serving", std::chrono::seconds(10)))
        << natsService->output();
  }
  void TearDown() override {
    EXPECT_EQ(unixService.process().stop(SIGTERM), 0) << unixService.process().output();
    if (natsService) {
      EXPECT_EQ(natsService->stop(SIGTERM), 0) << natsService->output();
    }
  }

  testkit::RunResult call(const std::vector<std::string>& busArgs) {
    std::vector<std::string> argv = {program("sonde")};
    argv.insert(argv.end(), busArgs.begin(), busArgs.end());
    argv.push_back("call");
    argv.insert(argv.end(), GetParam().fields.begin(), GetParam().fields.end());
    return testkit::run(argv);
  }

  UnixSonded unixService;
  const std::string name = "call" + std::to_string(getpid());
  testkit::NatsServer nats;
  std::unique_ptr<testkit::Process> natsService;
};

// The same answer, but that sonded's replies name the instance that answered
// (field 37), whatever made them: the runtime, the inbound checks.
TEST_P(CallOnEveryTransport, AnswersTheSame) {
  const struct {
    const char* transport;
    std::vector<std::string> busArgs;
    std::string instance;  // empty: the reply names none
  } transports[] = {
      {"in-process", {}, ""},
      {"unix", {"--bus", unixService.bus()}, testing_support::kSondedName},
      {"nats", {"--bus", nats.url() + "?instance=" + name}, name},
  };
  for (const auto& t : transports) {
    const testkit::RunResult r = call(t.busArgs);
    std::string out = GetParam().out;
    if (!t.instance.empty()) out.insert(out.size() - 1, " 37=\"" + t.instance + "\"");
    EXPECT_EQ(r.exitStatus, 1) << t.transport << ": " << r.err;
    EXPECT_EQ(r.out, out) << t.transport << ": " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Call, CallOnEveryTransport, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
