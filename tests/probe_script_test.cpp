// One probe script, three spellings: the client's options, a module of the
// module file and a request message. Each rule refuses the same scripts on
// the command line and in the module file, in the same words (only the
// name of the item differs: "--expect2" there, "step 2 expect" here), and
// the same script spelt both ways becomes the same message.
#include "protocol/probe_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "exporter/http_modules.hpp"
#include "exporter/http_probe.hpp"
#include "protocol/fields.hpp"
#include "support/ca_pem.hpp"
#include "testkit/temp_dir.hpp"

using mbus::string_id;

namespace {

// The client's reading of args, the program's name first.
cli::Parsed parseArgs(std::vector<std::string> args) {
  // argv points into the buffers of the by-value copy args, so that copy must outlive the parse.
  // No terminating null pointer is pushed; only the count tells the parser where the arguments
  // end.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return cli::parseCommandLine(int(argv.size()), argv.data(), nullptr);
}

// What the client writes on standard error for args (empty: accepted).
std::string cliError(std::vector<std::string> args) {
  // The program's name is prepended here, so each case lists args as a user types them after
  // "sonde".
  args.insert(args.begin(), "sonde");
  // Capturing stderr around the parse lets the expected texts be compared exactly as a user sees
  // them, "sonde: " prefix and trailing newline included.
  testing::internal::CaptureStderr();
  const cli::Parsed p = parseArgs(args);
  const std::string err = testing::internal::GetCapturedStderr();
  // An accepted parse (p.run set) yields "", so a script that should have been refused fails its
  // comparison with the expected text whatever was printed.
  return p.run ? "" : err;
}

// The fields ids hold the same in both messages, or are absent from both.
void expectSameFields(const mbus::message& a, const mbus::message& b,
                      std::initializer_list<uint32_t> ids) {
  // SCOPED_TRACE tags each failure with the field id. The ASSERT on presence leaves this helper
  // before b.find(id) is dereferenced when only a has the field.
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(a.has(id), b.has(id));
    if (const mbus::Field* f = a.find(id)) {
      // Both num and str are compared, so the two fields must agree in each of them.
      EXPECT_EQ(f->num, b.find(id)->num);
      EXPECT_EQ(f->str, b.find(id)->str);
    }
  }
}

std::string moduleError(const std::string& module) {
  exporter::ModuleSet set;
  std::string error;
  exporter::parseModules("modules:\n  a:\n" + module, "m.yml", set, error);
  return error;
}

TEST(ProbeScriptRules, CommandLineAndModuleFileSayTheSame) {
  // One byte over kMaxStepBytes hits the send rule at its boundary. The expected "65536 bytes"
  // ties the message to that constant.
  const std::string longSend(protocol::kMaxStepBytes + 1, 'x');
  testkit::TempDir dir{"sonde-script"};
  // The PEM markers surround a body that is not base64, so the trust list fails on its contents,
  // not on a missing file.
  const std::string notPem = dir.file("not.pem");
  std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  // rule names the trace; args follow the program's name; cli is the exact stderr; module is the
  // body given to moduleError; file is the exact error it must give.
  const struct {
    const char* rule;
    std::vector<std::string> args;
    std::string cli;
    std::string module;
    std::string file;
  } cases[] = {
      {"udp sends first",
       {"udp", "127.0.0.1:9", "--expect1", "x"},
       "sonde: --send1 is required for udp: a UDP probe answers only what it is sent\n",
       "    prober: udp\n    steps:\n      - expect: x\n",
       "m.yml:5: module a: step 1 send is required for udp: a UDP probe answers only what it is "
       "sent"},
      {"flags are tcp's",
       {"udp", "127.0.0.1:9", "--send1", "x", "--no-initial-send"},
       "sonde: --no-initial-send is for tcp only\n",
       "    prober: udp\n    no_initial_send: true\n    steps:\n      - send: x\n",
       "m.yml:4: module a: no_initial_send is for tcp only"},
      {"expect compiles",
       {"tcp", "127.0.0.1:9", "--send2", "x", "--expect2", "("},
       "sonde: --expect2 /(/ does not compile: missing ): (\n",
       "    prober: tcp\n    steps:\n      - send: a\n      - expect: \"(\"\n",
       "m.yml:6: module a: step 2 expect /(/ does not compile: missing ): ("},
      {"reject compiles",
       {"tcp", "127.0.0.1:9", "--reject3", "[z-a]"},
       "sonde: --reject3 /[z-a]/ does not compile: invalid character class range: z-a\n",
       "    prober: tcp\n    steps:\n      - {}\n      - {}\n      - reject: \"[z-a]\"\n",
       "m.yml:7: module a: step 3 reject /[z-a]/ does not compile: invalid character class "
       "range: z-a"},
      {"sends are bounded",
       {"tcp", "127.0.0.1:9", "--send1", longSend},
       "sonde: --send1 is longer than 65536 bytes\n",
       "    prober: tcp\n    steps:\n      - send: " + longSend + "\n",
       "m.yml:5: module a: step 1 send is longer than 65536 bytes"},
      {"TLS settings need TLS",
       {"tcp", "127.0.0.1:9", "--min-cert-days", "30"},
       "sonde: --min-cert-days needs --tls or --starttls\n",
       "    prober: tcp\n    min_cert_days: 30\n",
       "m.yml:4: module a: min_cert_days needs tls or starttls_after"},
      {"one way to start TLS",
       {"tcp", "127.0.0.1:9", "--tls", "--starttls", "1", "--expect1", "x"},
       "sonde: --starttls and --tls exclude each other\n",
       "    prober: tcp\n    tls: true\n    starttls_after: 1\n    steps:\n      - expect: x\n",
       "m.yml:5: module a: starttls_after and tls exclude each other"},
      {"STARTTLS follows an expect",
       {"tcp", "127.0.0.1:9", "--starttls", "2", "--send2", "x"},
       "sonde: --starttls 2 needs --expect2: the handshake follows it\n",
       "    prober: tcp\n    starttls_after: 2\n    steps:\n      - {}\n      - send: x\n",
       "m.yml:4: module a: starttls_after 2 needs step 2 expect: the handshake follows it"},
      {"trust list parses",
       {"tcp", "127.0.0.1:9", "--tls", "--ca", notPem},
       "sonde: --ca ",
       "    prober: tcp\n    tls: true\n    ca_file: " + notPem + "\n",
       "m.yml:5: module a: ca_file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // The two spellings are parsed independently, each against its own expected text.
    const std::string cli = cliError(c.args), file = moduleError(c.module);
    // The certificate parser's reason is not fixed here. Only each spelling's own prefix is
    // checked exactly, and what follows it must be identical.
    if (c.rule == std::string("trust list parses")) {
      // The same reason after each one's name of the setting.
      ASSERT_EQ(cli.rfind(c.cli, 0), 0u) << cli;
      // rfind(x, 0) == 0 is a starts-with test. It asserts, so substr below never starts past the
      // end of a shorter string.
      ASSERT_EQ(file.rfind(c.file, 0), 0u) << file;
      // Example: "sonde: --ca R\n" and "m.yml:5: module a: ca_file R" both leave R; only the
      // command line adds the newline.
      EXPECT_EQ(cli.substr(c.cli.size()), file.substr(c.file.size()) + "\n");
      EXPECT_NE(file.find("certificate"), std::string::npos) << file;
      continue;
    }
    EXPECT_EQ(cli, c.cli);
    EXPECT_EQ(file, c.file);
  }
}

// Spelt on the command line or in a module, one script is one message.
TEST(ProbeScriptRules, BothSpellingsMakeTheSameCommand) {
  // The command line writes \r\n as backslash escapes inside the argument, while the module writes
  // them in a double-quoted YAML string. The field comparison requires both to end up as the same
  // bytes.
  std::vector<std::string> args = {
      "sonde",     "tcp",  "127.0.0.1:6379", "-t", "2s",      "--send1",    "PING\\r\\n",
      "--expect1", "PONG", "--reject1",      "^-", "--send2", "QUIT\\r\\n", "--skip-first-expect"};
  const cli::Parsed p = parseArgs(args);
  ASSERT_TRUE(p.run);

  exporter::ModuleSet set;
  std::string error;
  // parseModules reports failure through its return value, and error is printed with the
  // assertion.
  ASSERT_TRUE(exporter::parseModules(R"(modules:
  a:
    prober: tcp
    timeout: 2s
    skip_first_expect: true
    steps:
      - send: "PING\r\n"
        expect: PONG
        reject: "^-"
      - send: "QUIT\r\n"
)",
                                     "m.yml", set, error))
      << error;
  // Address and port are not among the fields compared below, so only the script and timeout
  // fields have to agree.
  const mbus::message fromModule =
      exporter::probeCommand(set.at("a"), {0x0100007f, 6379, "", std::nullopt}, 2000);

  // The list also names fields neither spelling sets (FLD_NO_INITIAL_SEND, FLD_EXPECT2,
  // FLD_SEND3); expectSameFields then requires them absent from both.
  expectSameFields(p.run->base, fromModule,
                   {FLD_CMD, FLD_TIMEOUT, FLD_SKIP_FIRST_EXPECT, FLD_NO_INITIAL_SEND, FLD_SEND1,
                    FLD_EXPECT1, FLD_REJECT1, FLD_SEND2, FLD_EXPECT2, FLD_SEND3});
  // expectSameFields's ASSERTs only return from that helper, so the fatal failure is checked here
  // before reading a message that did not match.
  if (HasFatalFailure()) return;
  const protocol::ProbeScript script = protocol::ProbeScript::fromRequest(fromModule);
  // Two steps: step 1 with send, expect and reject, and step 2 with a send only.
  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_EQ(script.send(1), "QUIT\r\n");
  EXPECT_TRUE(script.skipFirstExpect);
  // Step 1 awaits nothing: its expect is skipped.
  EXPECT_EQ(script.awaited(0), "");
  EXPECT_EQ(script.awaited(1), "");
}

// TLS spelt on the command line or in a module is one message too; the
// trust file is read whole into it.
TEST(ProbeScriptRules, TlsSpellingsMakeTheSameCommand) {
  testkit::TempDir dir{"sonde-script-tls"};
  // The module names ca_file as "ca.pem", a relative name, and the module file's path lies inside
  // dir. So the same file the command line names absolutely is read from there.
  std::ofstream(dir.file("ca.pem")) << testing_support::kCaPem;
  std::vector<std::string> args = {"sonde",
                                   "tcp",
                                   "127.0.0.1:143",
                                   "--expect1",
                                   "OK",
                                   "--send2",
                                   "STLS",
                                   "--expect2",
                                   "OK",
                                   "--starttls",
                                   "2",
                                   "--sni",
                                   "mail.x",
                                   "--insecure",
                                   "--ca",
                                   dir.file("ca.pem"),
                                   "--min-cert-days",
                                   "20"};
  const cli::Parsed p = parseArgs(args);
  ASSERT_TRUE(p.run);

  exporter::ModuleSet set;
  std::string error;
  ASSERT_TRUE(exporter::parseModules(R"(modules:
  a:
    prober: tcp
    starttls_after: 2
    server_name: mail.x
    insecure: true
    ca_file: ca.pem
    min_cert_days: 20
    steps:
      - expect: OK
      - send: STLS
        expect: OK
)",
                                     dir.file("m.yml"), set, error))
      << error;
  // Target and timeout do not matter here; only the TLS fields listed below are compared.
  const mbus::message fromModule =
      exporter::probeCommand(set.at("a"), {0x0100007f, 143, "", std::nullopt}, 5000);
  expectSameFields(
      p.run->base, fromModule,
      {FLD_TLS, FLD_STARTTLS, FLD_SERVER_NAME, FLD_TLS_INSECURE, FLD_CA_PEM, FLD_MIN_CERT_DAYS});
  if (HasFatalFailure()) return;
  // FLD_STARTTLS carries the step number, and FLD_CA_PEM carries the file's whole text rather than
  // its path.
  EXPECT_EQ(p.run->base.get<mbus::u32_id>(FLD_STARTTLS), 2u);
  EXPECT_EQ(p.run->base.get<string_id>(FLD_CA_PEM), testing_support::kCaPem);
}

// A request carries the stream flags to the TCP probe only; the datagram
// probe does not read them. Defaults follow the prober.
TEST(ProbeScriptRules, MessageFormReadsWhatEachProberUses) {
  // The same script is written for both probe kinds. Only the TCP request reads skipFirstExpect
  // and noInitialSend back.
  for (uint32_t cmd : {CMD_TCP_PROBE, CMD_UDP_PROBE}) {
    protocol::ProbeScript written = protocol::ProbeScript::forCommand(cmd);
    written.skipFirstExpect = written.noInitialSend = true;
    // Steps are {send, expect, reject}: expect(0) is "b" and reject(2) is "r". All three steps
    // survive the round trip, including the empty middle one.
    written.steps = {{"a", "b", ""}, {"", "", ""}, {"", "", "r"}};
    mbus::message m;
    written.writeTo(m);
    const protocol::ProbeScript read = protocol::ProbeScript::fromRequest(m);
    EXPECT_EQ(read.skipFirstExpect, cmd == CMD_TCP_PROBE);
    EXPECT_EQ(read.noInitialSend, cmd == CMD_TCP_PROBE);
    // forCommand gives 5000 ms to both TCP and UDP, and the value survives writeTo and
    // fromRequest.
    EXPECT_EQ(read.timeoutMs, 5000u);
    ASSERT_EQ(read.steps.size(), 3u);
    EXPECT_EQ(read.reject(2), "r");
    EXPECT_EQ(read.expect(0), "b");
  }
  EXPECT_EQ(protocol::ProbeScript::forCommand(CMD_NETBIOS_LOOKUP).timeoutMs, 1000u);
  // A request without FLD_TIMEOUT has the wire's default.
  mbus::message bare;
  // Only FLD_CMD is set, so fromRequest must fall back to DEFAULT_TIMEOUT_MS for the missing
  // timeout.
  bare.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
  EXPECT_EQ(protocol::ProbeScript::fromRequest(bare).timeoutMs, DEFAULT_TIMEOUT_MS);
}

// The TLS settings travel as written, each field only when set; STARTTLS
// 0 is kept as given, so that its rule can refuse it.
TEST(ProbeScriptRules, TlsSettingsRoundTripThroughTheMessage) {
  protocol::ProbeScript written = protocol::ProbeScript::forCommand(CMD_TCP_PROBE);
  written.steps = {{"", "^220 ", ""}, {"STARTTLS\r\n", "^220 ", ""}};
  // minCertDays 0 is set explicitly and must come back as an engaged optional holding 0, not as
  // absent.
  written.tls = {.starttlsAfter = 2,
                 .serverName = "mail.test",
                 .insecure = true,
                 .caPem = "-----BEGIN CERTIFICATE-----",
                 .minCertDays = 0};
  mbus::message m;
  written.writeTo(m);
  // Setting starttlsAfter does not write FLD_TLS, which is why implicit reads back false below.
  EXPECT_FALSE(m.has(FLD_TLS));
  const protocol::ProbeScript read = protocol::ProbeScript::fromRequest(m);
  EXPECT_FALSE(read.tls.implicit);
  EXPECT_EQ(read.tls.starttlsAfter, std::optional<uint32_t>(2));
  EXPECT_EQ(read.tls.serverName, "mail.test");
  EXPECT_TRUE(read.tls.insecure);
  EXPECT_EQ(read.tls.caPem, written.tls.caPem);
  EXPECT_EQ(read.tls.minCertDays, std::optional<uint32_t>(0));
  // With STARTTLS after step 2, handshakeStep gives that same step, 2.
  EXPECT_EQ(read.tls.handshakeStep(), 2u);

  mbus::message none;
  // A default TCP script writes none of the TLS fields, and reading it back leaves TLS off.
  protocol::ProbeScript::forCommand(CMD_TCP_PROBE).writeTo(none);
  for (uint32_t id :
       {FLD_TLS, FLD_STARTTLS, FLD_SERVER_NAME, FLD_TLS_INSECURE, FLD_CA_PEM, FLD_MIN_CERT_DAYS})
    EXPECT_FALSE(none.has(id)) << id;
  EXPECT_FALSE(protocol::ProbeScript::fromRequest(none).tls.on());
}

}  // namespace
