/*
 * Unit checks of the sonde command-line pieces. They cover escape decoding, target and port-list
 * parsing for IPv4, IPv6 and names, typed call fields, reply formatting as text and JSON (TLS
 * certificates included), durations, quoting of bad input, grouping of failure reasons, target
 * files (pipes read through an event loop among them) and whole-command-line usage errors. Most
 * cases compare exact strings, so wording changes in the code under test must be mirrored here.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/call_fields.hpp"
#include "cli/escapes.hpp"
#include "cli/options.hpp"
#include "cli/reason_tally.hpp"
#include "cli/reply_format.hpp"
#include "cli/target_file.hpp"
#include "cli/targets.hpp"
#include "mbus/errors.hpp"
#include "mbus/reserved.hpp"
#include "mbus/thin_runner.hpp"
#include "protocol/fields.hpp"
#include "support/duration.hpp"
#include "support/ip_addr.hpp"
#include "testkit/temp_dir.hpp"

using namespace cli;
using support::parseDuration;

// The strings with a NUL are built with an explicit length of 3, because a literal passed alone
// would stop at the first NUL byte.
TEST(Escapes, DecodeTable) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"PING\\r\\n", "PING\r\n"},
      {"a\\0b", std::string("a\0b", 3)},
      {"\\x00\\xff\\x7F", std::string("\x00\xff\x7f", 3)},
      {"tab\\tback\\\\slash", "tab\tback\\slash"},
      {"\\\"q\\'", "\"q'"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = decodeEscapes(c.in, err);
    ASSERT_TRUE(got) << c.in << ": " << err;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(Escapes, BadEscapesAreNamed) {
  // The four cases are a lone trailing backslash, an unknown letter, \x with one hex digit and a
  // non-hex digit. Only failure and a non-empty reason are checked, not the reason's words.
  for (const char* in : {"x\\", "\\q", "\\x4", "\\xg0"}) {
    std::string err;
    EXPECT_FALSE(decodeEscapes(in, err)) << in;
    EXPECT_FALSE(err.empty()) << in;
  }
}

TEST(Escapes, EncodeRoundTrips) {
  std::string all;
  // Every byte value from 0 to 255, NUL and high bytes included, must survive encoding and then
  // decoding.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string err;
  EXPECT_EQ(*decodeEscapes(encodeEscapes(all), err), all);
}

TEST(Targets, ExpandInAddressOrder) {
  struct Case {
    const char* arg;
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"127.0.0.1", 1, "127.0.0.1", "127.0.0.1"},
      {"127.1.0.0/16", 65536, "127.1.0.0", "127.1.255.255"},
      {"127.1.2.77/24", 256, "127.1.2.0", "127.1.2.255"},
      {"127.0.0.9/32", 1, "127.0.0.9", "127.0.0.9"},
      {"127.0.1.10-200", 191, "127.0.1.10", "127.0.1.200"},
      {"127.0.1.5-5", 1, "127.0.1.5", "127.0.1.5"},
  };
  for (const auto& c : cases) {
    std::vector<Target> out;
    std::string err;
    ASSERT_TRUE(expandHosts(c.arg, out, err)) << c.arg << ": " << err;
    ASSERT_EQ(out.size(), c.count) << c.arg;
    EXPECT_EQ(support::IPAddr{out.front().address}.str(), c.first);
    EXPECT_EQ(support::IPAddr{out.back().address}.str(), c.last);
    // Every neighbouring pair must be strictly ascending by host value, not just the two ends.
    for (size_t i = 1; i < out.size(); ++i)
      ASSERT_LT(support::IPAddr{out[i - 1].address}.host(), support::IPAddr{out[i].address}.host());
  }
}

// Addresses are written out by hand for speed: every octet value, in every
// position, reads as inet_ntop writes it.
TEST(Targets, AddressTextMatchesInetNtop) {
  for (unsigned v = 0; v < 256; ++v) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
        static_cast<unsigned char>(v / 3), static_cast<unsigned char>(v)};
    // memcpy keeps the bytes in memory order, so be is already in network byte order as inet_ntop
    // expects.
    uint32_t be;
    memcpy(&be, bytes, 4);
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &be, expected, sizeof expected), nullptr);
    EXPECT_EQ(support::IPAddr{be}.str(), expected);
  }
}

TEST(Targets, BadInputIsAUsageErrorWithAReason) {
  struct Case {
    const char* arg;
    const char* reason;
  } cases[] = {
      {"127.1.0.0/15", "larger than a /16"}, {"10.0.0.0/8", "larger than a /16"},
      {"127.0.0.256", "bad address"},        {"127.0.0", "bad address"},
      {"127.0.0.1.", "bad address"},         {"host..example", "bad address"},
      {"127.0.0.10-5", "bad address range"}, {"127.0.0.1-256", "bad address range"},
      {"127.0.0.0/33", "bad address range"}, {"", "bad address"},
  };
  // Only a substring of err is checked. /15 and /8 exceed the /16 size cap, while /33 is out of
  // range altogether.
  for (const auto& c : cases) {
    std::vector<Target> out;
    std::string err;
    EXPECT_FALSE(expandHosts(c.arg, out, err)) << c.arg;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.arg << " -> " << err;
  }
}

TEST(Targets, PortsAreRequiredAndChecked) {
  std::vector<Target> out;
  std::string err;
  ASSERT_TRUE(expandTargets("127.0.0.1-3:6379", out, err)) << err;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].label(), "127.0.0.3:6379");
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x"}) {
    EXPECT_FALSE(expandTargets(bad, out, err)) << bad;
    EXPECT_NE(err.find("bad target"), std::string::npos) << bad;
  }
}

// Every target of a list, as labels.
std::vector<std::string> labels(TargetList& list) {
  std::vector<std::string> out;
  // next() fills t and returns false once the list is exhausted, so labels() drains the list it is
  // given.
  for (Target t; list.next(t);) out.push_back(t.label());
  return out;
}

TEST(Targets, FormsPeopleWrite) {
  struct Case {
    const char* arg;
    bool withPorts;
    uint64_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"127.0.0.1:22", true, 1, "127.0.0.1:22", "127.0.0.1:22"},
      {"127.0.0.1:20-25", true, 6, "127.0.0.1:20", "127.0.0.1:25"},
      {"127.0.0.1:443,22,80", true, 3, "127.0.0.1:22", "127.0.0.1:443"},
      {"127.0.0.1:22,20-23,80", true, 5, "127.0.0.1:20", "127.0.0.1:80"},
      {"127.0.0.1:1-65535", true, 65535, "127.0.0.1:1", "127.0.0.1:65535"},
      {"127.0.1.10-11:22,80", true, 4, "127.0.1.10:22", "127.0.1.11:80"},
      {"127.1.0.0/16:7", true, 65536, "127.1.0.0:7", "127.1.255.255:7"},
      {"[::1]:22", true, 1, "[::1]:22", "[::1]:22"},
      {"[::1]:22,80", true, 2, "[::1]:22", "[::1]:80"},
      {"[fd00::]/112:80", true, 65536, "[fd00::]:80", "[fd00::ffff]:80"},
      {"[fd00::1:2/120]:80", true, 256, "[fd00::1:0]:80", "[fd00::1:ff]:80"},
      {"[fd00::ff]/127:1-2", true, 4, "[fd00::fe]:1", "[fd00::ff]:2"},
      {"[::1]", false, 1, "[::1]", "[::1]"},
      {"  127.0.0.1 ", false, 1, "127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TargetEntry entry;
    std::string err;
    ASSERT_TRUE(parseTarget(c.arg, c.withPorts, entry, err)) << c.arg << ": " << err;
    // The entry's size, the list's size and the number of labels actually produced must all agree.
    EXPECT_EQ(entry.size(), c.count) << c.arg;
    TargetList list;
    list.add(entry);
    EXPECT_EQ(list.size(), c.count) << c.arg;
    const auto all = labels(list);
    ASSERT_EQ(all.size(), c.count) << c.arg;
    EXPECT_EQ(all.front(), c.first) << c.arg;
    EXPECT_EQ(all.back(), c.last) << c.arg;
  }
}

TEST(Targets, NamesAreKeptForTheResolver) {
  for (const char* arg :
       {"localhost:22", "web-1.example.org:80,443", "example.org.:1", "3com.com:7"}) {
    TargetEntry entry;
    std::string err;
    // A name stays a name for later resolution. The port list is stripped off, a trailing dot is
    // dropped, and a leading digit, as in 3com.com, is allowed.
    ASSERT_TRUE(parseTarget(arg, true, entry, err)) << arg << ": " << err;
    EXPECT_EQ(entry.kind, TargetEntry::Kind::Name) << arg;
    EXPECT_EQ(entry.name.find(':'), std::string::npos) << arg;
    EXPECT_NE(entry.name.back(), '.') << arg;
  }
}

TEST(Targets, AddressOrderThenPortsAscendingAcrossArguments) {
  TargetList list;
  std::string err;
  for (const char* arg : {"127.0.0.2-3:80,22", "[::1]:9", "127.0.0.1:5"}) {
    TargetEntry entry;
    ASSERT_TRUE(parseTarget(arg, true, entry, err)) << err;
    list.add(entry);
  }
  EXPECT_EQ(labels(list), (std::vector<std::string>{"127.0.0.2:22", "127.0.0.2:80", "127.0.0.3:22",
                                                    "127.0.0.3:80", "[::1]:9", "127.0.0.1:5"}));
}

TEST(Targets, UnresolvedNameIsOneTargetWithItsError) {
  TargetEntry entry;
  std::string err;
  ASSERT_TRUE(parseTarget("nosuch.test:1-100", true, entry, err)) << err;
  // This sets the error the way a failed resolution would. The entry then collapses to a single
  // target despite its 100 ports, and the label keeps the port text as written.
  entry.error = "cannot resolve nosuch.test: Domain name not found";
  TargetList list;
  list.add(entry);
  EXPECT_EQ(list.size(), 1u);
  Target t;
  ASSERT_TRUE(list.next(t));
  EXPECT_EQ(t.error(), entry.error);
  EXPECT_EQ(t.label(), "nosuch.test:1-100");
  EXPECT_FALSE(list.next(t));
}

TEST(Targets, MalformedTargetsAndPortListsAreNamed) {
  struct Case {
    const char* arg;
    bool withPorts;
    const char* reason;
  } cases[] = {
      {"127.0.0.1", true, "bad target '127.0.0.1'"},
      {"127.0.0.1:", true, "bad target"},
      {"127.0.0.1:0", true, "bad port list '0'"},
      {"127.0.0.1:65536", true, "bad port list"},
      {"127.0.0.1:22,", true, "bad port list '22,'"},
      {"127.0.0.1:,22", true, "bad port list"},
      {"127.0.0.1:25-20", true, "bad port list '25-20'"},
      {"127.0.0.1:1-2-3", true, "bad port list"},
      {"127.0.0.1:http", true, "bad port list 'http'"},
      {"::1:22", true, "IPv6 addresses go in brackets"},
      {"::1", false, "IPv6 addresses go in brackets"},
      {"[::1:22", true, "bad IPv6 address"},
      {"[::g]:22", true, "bad IPv6 address '[::g]:22'"},
      {"[::1]x:22", true, "bad IPv6 address"},
      {"[fd00::]/111:80", true, "larger than 65,536 addresses"},
      {"[fd00::]/64", false, "larger than 65,536 addresses"},
      {"[fd00::]/129:80", true, "bad IPv6 range"},
      {"-host:22", true, "bad address"},
      {"host_1:22", true, "bad address"},
      {"a..b:22", true, "bad address"},
      {"127.0.0.300:22", true, "bad address '127.0.0.300'"},
      {":22", true, "bad address"},
      // A reason is one line, whatever bytes the argument holds.
      {"127.0.0\n.1:22", true, "bad address '127.0.0\\n.1'"},
      {"[::1]\n:22", true, "bad IPv6 address '[::1]\\n:22'"},
  };
  // Port-list errors quote only the port part, while IPv6 errors quote the whole argument. A
  // newline in the argument is shown as \n, which keeps every reason on one line, as checked
  // below.
  for (const auto& c : cases) {
    TargetEntry entry;
    std::string err;
    EXPECT_FALSE(parseTarget(c.arg, c.withPorts, entry, err)) << c.arg;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.arg << " -> " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.arg;
  }
}

TEST(CallFields, ValueTypesFollowTheirSyntax) {
  mbus::message m;
  std::string err;
  // The value's syntax picks its type. A dotted quad becomes be32, true and false become bool,
  // single or double quotes give an escaped string, a decimal or 0x number gives u32, and brackets
  // give ip6. Field ids may be hex: 0x10 is 16 and 0x20 is 32.
  for (const char* f : {"0xff0007=3", "1=5000", "3=127.0.0.1", "5=true", "6=false",
                        "7='PING\\r\\n'", "0x10=0x20", "8=\"a\\x00b\""})
    ASSERT_TRUE(parseCallField(f, m, err)) << f << ": " << err;
  EXPECT_EQ(m.get<mbus::u32_id>(0xff0007), 3u);
  EXPECT_EQ(m.get<mbus::u32_id>(1), 5000u);
  EXPECT_EQ(support::IPAddr{m.get<mbus::be32_id>(3)}.str(), "127.0.0.1");
  EXPECT_TRUE(m.get<mbus::bool_id>(5));
  ASSERT_TRUE(m.has(6));
  EXPECT_FALSE(m.get<mbus::bool_id>(6));
  EXPECT_EQ(m.get<mbus::string_id>(7), "PING\r\n");
  EXPECT_EQ(m.get<mbus::u32_id>(16), 32u);
  // Field 17 is added to the same message afterwards, and the refused [::g] must leave that value
  // untouched.
  ASSERT_TRUE(parseCallField("17=[::1]", m, err)) << err;
  EXPECT_EQ(support::IP6Addr::fromBytes(m.get<mbus::ip6_id>(17))->str(), "::1");
  EXPECT_FALSE(parseCallField("17=[::g]", m, err));
  EXPECT_EQ(m.get<mbus::string_id>(8), std::string("a\0b", 3));
}

TEST(CallFields, BadFieldsAreRejected) {
  for (const char* f :
       {"7", "x=1", "=1", "1=", "1=4294967296", "1=-1", "1=\"open", "1='bad\\q'", "1=yes"}) {
    mbus::message m;
    std::string err;
    EXPECT_FALSE(parseCallField(f, m, err)) << f;
    EXPECT_FALSE(err.empty()) << f;
  }
}

TEST(ReplyFormat, StatusWords) {
  mbus::message ok;
  ok.insert<mbus::u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
  EXPECT_EQ(replyStatus(ok), "ok");
  // failedMsg reads as failed and ERR_TIMEOUT as timeout. Any other error code, such as
  // ERR_DENIED, reads as the generic error.
  EXPECT_EQ(replyStatus(mbus::failedMsg("x")), "failed");
  EXPECT_EQ(replyStatus(mbus::errorMsg(mbus::ERR_TIMEOUT, "timeout")), "timeout");
  EXPECT_EQ(replyStatus(mbus::errorMsg(mbus::ERR_DENIED, "permission denied")), "error");
}

TEST(ReplyFormat, JsonMapsBytesAsLatin1) {
  mbus::message r;
  r.insert<mbus::u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
  r.insert<mbus::u32_id>(2, 12);
  r.insert<mbus::string_id>(0xfe0010, std::string("AB\x01\xe9", 4));
  r.insert<mbus::string_id>(14, "");
  EXPECT_EQ(
      formatJson(Command::Netbios, "127.0.0.1", r),
      "{\"code\":null,\"command\":\"netbios\",\"elapsed_ms\":12,\"group\":\"\","
      "\"instance\":null,\"mac\":null,"
      "\"name\":\"AB\\u0001\xc3\xa9\",\"names\":null,\"status\":\"ok\",\"target\":\"127.0.0.1\","
      "\"text\":null}");
}

// A TLS reply as the client shows it: the version and the certificate's
// date on the human line of a success, the certificate under -v (on a
// failure too), and the TLS keys on every JSON line of a TLS command only.
TEST(ReplyFormat, TlsRepliesShowTheCertificate) {
  mbus::message request;
  request.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
  request.insert<mbus::bool_id>(FLD_TLS, true);
  auto withCert = [](mbus::message r) {
    r.insert<mbus::u32_id>(FLD_ELAPSED, 12);
    r.insert<mbus::u32_id>(FLD_CERT_NOT_AFTER, 1800604338);  // 2027-01-22T07:52:18Z
    r.insert<mbus::string_id>(FLD_CERT_SUBJECT, "CN=probe.test,O=Acme\\, Inc.");
    r.insert<mbus::string_id>(FLD_CERT_ISSUER, "CN=Test CA");
    r.insert<mbus::string_id>(FLD_CERT_SAN, "probe.test,www.probe.test");
    // A 32-byte digest of 31 zero bytes then 0xab prints as 64 hex digits: 62 zeros and "ab", as
    // sha is built below.
    r.insert<mbus::string_id>(FLD_CERT_SHA256, std::string(31, '\0') + "\xab");
    return r;
  };
  mbus::message ok = withCert({});
  ok.insert<mbus::u32_id>(mbus::FLD_STATUS, mbus::STATUS_OK);
  ok.insert<mbus::string_id>(FLD_TLS_VERSION, "TLSv1.3");
  ok.insert<mbus::string_id>(FLD_TLS_CIPHER, "TLS_AES_256_GCM_SHA384");
  // Forty days and one hour before expiry shows 40 days. An hour after expiry shows -1 day further
  // down, so the day count rounds down rather than toward zero.
  const int64_t now = 1800604338 - 40 * 86400 - 3600;  // 40 days and an hour before
  const FormatContext ctx{&request, false, std::nullopt, now};
  EXPECT_EQ(formatHuman(Command::Tcp, "probe.test:443", ok, ctx),
            "probe.test:443        ok      12 ms    TLSv1.3, cert expires 2027-01-22 (40 days)");
  const std::string sha = std::string(62, '0') + "ab";
  const FormatContext verbose{&request, true, std::nullopt, now};
  EXPECT_EQ(formatHuman(Command::Tcp, "probe.test:443", ok, verbose),
            "probe.test:443        ok      12 ms    TLSv1.3, cert expires 2027-01-22 (40 days)\n"
            "  subject CN=probe.test,O=Acme\\, Inc.\n"
            "  issuer  CN=Test CA\n"
            "  names   probe.test,www.probe.test\n"
            "  sha256  " +
                sha);
  // A TLS request's JSON gains every cert_ and tls_ key. The subject's backslash is doubled by
  // JSON string escaping.
  EXPECT_EQ(formatJson(Command::Tcp, "probe.test:443", ok, ctx),
            "{\"cert_issuer\":\"CN=Test CA\",\"cert_not_after\":\"2027-01-22T07:52:18Z\","
            "\"cert_san\":\"probe.test,www.probe.test\",\"cert_sha256\":\"" +
                sha +
                "\",\"cert_subject\":\"CN=probe.test,O=Acme\\\\, Inc.\",\"code\":null,"
                "\"command\":\"tcp\",\"connected\":null,\"elapsed_ms\":12,\"instance\":null,"
                "\"received\":null,"
                "\"status\":\"ok\",\"step\":null,\"target\":\"probe.test:443\",\"text\":null,"
                "\"tls_cipher\":\"TLS_AES_256_GCM_SHA384\",\"tls_version\":\"TLSv1.3\"}");

  // Expired a day ago: the failure's text, then the certificate under -v.
  mbus::message expired =
      withCert(mbus::failedMsg("tls: certificate verify failed: certificate has expired"));
  expired.insert<mbus::u32_id>(FLD_STEP, 0);
  const FormatContext later{&request, true, std::nullopt, 1800604338 + 3600};
  EXPECT_EQ(
      formatHuman(Command::Tcp, "probe.test:443", expired, later),
      "probe.test:443        failed  12 ms    tls: certificate verify failed: certificate has "
      "expired\n"
      "  cert expires 2027-01-22 (-1 day)\n"
      "  subject CN=probe.test,O=Acme\\, Inc.\n"
      "  issuer  CN=Test CA\n"
      "  names   probe.test,www.probe.test\n"
      "  sha256  " +
          sha);

  // Refused: every TLS key, null.
  mbus::message refused = mbus::failedMsg("connect: Connection refused");
  // A failure before TLS on a TLS request still lists each TLS key, with the value null.
  const std::string json = formatJson(Command::Tcp, "probe.test:443", refused, ctx);
  for (const char* key : {"cert_issuer", "cert_not_after", "cert_san", "cert_sha256",
                          "cert_subject", "tls_cipher", "tls_version"})
    EXPECT_NE(json.find("\"" + std::string(key) + "\":null"), std::string::npos) << key << json;
  // A plain probe's lines have none of them.
  mbus::message plain;
  plain.insert<mbus::u32_id>(FLD_CMD, CMD_TCP_PROBE);
  const FormatContext plainCtx{&plain, false, std::nullopt, now};
  // The plain request lacks FLD_TLS, so neither key prefix appears at all.
  EXPECT_EQ(formatJson(Command::Tcp, "x:1", refused, plainCtx).find("cert_"), std::string::npos);
  EXPECT_EQ(formatJson(Command::Tcp, "x:1", refused, plainCtx).find("tls_"), std::string::npos);
}

TEST(Duration, AcceptedForms) {
  struct Case {
    const char* in;
    uint32_t ms;
  } cases[] = {
      {"1500", 1500},  {"1500ms", 1500},       {"1.5s", 1500},      {"2m", 120000},
      {"1h", 3600000}, {"24h", 86400000},      {".5s", 500},        {"0.0001", 1},
      {"1.0001ms", 2}, {"86400000", 86400000}, {"1440m", 86400000}, {"007", 7},
  };
  // A bare number means milliseconds. Fractions round up to whole milliseconds: 0.0001 gives 1 and
  // 1.0001ms gives 2. Leading zeros are accepted, and exactly 24h, written as 86400000 or 1440m,
  // is the upper bound.
  for (const auto& c : cases) {
    std::string err;
    auto got = parseDuration(c.in, err);
    ASSERT_TRUE(got) << c.in << ": " << err;
    EXPECT_EQ(*got, c.ms) << c.in;
  }
}

TEST(Duration, RefusedWithAReason) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"abc", "not a duration"},       {"", "not a duration"},
      {"1.", "not a duration"},        {".", "not a duration"},
      {"-5", "not a duration"},        {"5 s", "not a duration"},
      {"2x", "not a duration"},        {"1s1", "not a duration"},
      {"0", "at least 1ms"},           {"0.0s", "at least 1ms"},
      {"24.0001h", "more than 24h"},   {"86400001", "more than 24h"},
      {"4294962296", "more than 24h"}, {"99999999999999999999999999h", "more than 24h"},
  };
  // Zero in any form is below the 1 ms floor. Everything above 86400000 ms, including a value of
  // hours with far too many digits, reports "more than 24h".
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parseDuration(c.in, err)) << c.in;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.in << ": " << err;
  }
}

// Input quoted back in a message is one short line, however long or odd.
TEST(Escapes, ShownInputIsCut) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"127.0.0.1:x", "127.0.0.1:x"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + "\u2026"},
      {std::string(50000000, 'b'), std::string(80, 'b') + "\u2026"},
      {"a\nb", "a\\nb"},
  };
  // Up to 80 bytes are kept whole. From 81 bytes on, the first 80 are followed by an ellipsis, and
  // a newline is shown as \n.
  for (const auto& c : cases) EXPECT_EQ(shownInput(c.in), c.shown) << c.in.substr(0, 90);
}

TEST(Targets, CommandTargetsSayWhatIsWrongForTheCommand) {
  struct Case {
    const char* arg;
    bool netbios;
    const char* reason;  // null: accepted
  } cases[] = {
      {"127.0.0.1:137", true,
       "bad host '127.0.0.1:137': netbios takes a HOST alone, without a port"},
      {"host.example:137", true, "netbios takes a HOST alone"},
      {"[::1]:137", true, "netbios takes a HOST alone"},
      {"[::1]", true, "netbios is IPv4 only: '[::1]'"},
      {"::1", true, "IPv6 addresses go in brackets"},
      {"127.0.0.1", false, "bad target '127.0.0.1'"},
      {"127.0.0.1", true, nullptr},
      {"127.0.0.1:137", false, nullptr},
  };
  // A null reason means the argument is accepted. netbios takes a port-free IPv4 host, while the
  // other commands need a port.
  for (const auto& c : cases) {
    TargetEntry entry;
    std::string err;
    EXPECT_EQ(parseCommandTarget(c.arg, c.netbios, entry, err), c.reason == nullptr) << c.arg;
    if (c.reason) {
      EXPECT_NE(err.find(c.reason), std::string::npos) << c.arg << " -> " << err;
    }
  }
  // A long bad argument is cut in the reason.
  TargetEntry entry;
  std::string err;
  // The port run is 100000 digits long. The reason must stay under 300 bytes, with the cut marker
  // just before the closing quote.
  EXPECT_FALSE(parseCommandTarget("127.0.0.1:" + std::string(100000, '9'), false, entry, err));
  EXPECT_LT(err.size(), 300u) << err;
  EXPECT_NE(err.find("\u2026'"), std::string::npos) << err;
}

TEST(Targets, VerboseLabelShowsWhereANameResolved) {
  TargetEntry entry;
  std::string err;
  ASSERT_TRUE(parseTarget("web.example:22", true, entry, err)) << err;
  // Switching the kind to V4 and setting v4First mimics a resolved name. label(true) then appends
  // the address in parentheses.
  entry.kind = TargetEntry::Kind::V4;
  entry.v4First = support::IPAddr::parse("127.0.0.9")->host();
  TargetList named;
  named.add(entry);
  Target t;
  ASSERT_TRUE(named.next(t));
  EXPECT_EQ(t.label(), "web.example:22");
  EXPECT_EQ(t.label(true), "web.example:22 (127.0.0.9)");
  // An address stands for itself; a name that did not resolve has none.
  std::vector<Target> plain;
  ASSERT_TRUE(expandTargets("127.0.0.1:22", plain, err)) << err;
  // An address and a name that failed to resolve show no parenthesised suffix even under
  // label(true).
  EXPECT_EQ(plain[0].label(true), "127.0.0.1:22");
  entry.error = "cannot resolve web.example: Domain name not found";
  TargetList failed;
  failed.add(entry);
  ASSERT_TRUE(failed.next(t));
  EXPECT_EQ(t.label(true), "web.example:22");
}

TEST(ReasonTally, MostFrequentFirstAndTheRestAsOther) {
  struct Case {
    std::vector<std::pair<std::string, int>> added;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"", 3}}, ""},
      {{{"sendto: Permission denied", 1}, {"connect: Connection refused", 2}},
       "2 \u00d7 connect: Connection refused, 1 \u00d7 sendto: Permission denied"},
      {{{"b", 1}, {"a", 1}, {"", 2}}, "1 \u00d7 a, 1 \u00d7 b, 2 other"},
      {{{"r1", 7}, {"r2", 6}, {"r3", 5}, {"r4", 4}, {"r5", 3}, {"r6", 2}, {"r7", 1}},
       "7 \u00d7 r1, 6 \u00d7 r2, 5 \u00d7 r3, 4 \u00d7 r4, 3 \u00d7 r5, 3 other"},
      {{{std::string(500, 'x'), 2}},
       "2 \u00d7 " + std::string(ReasonTally::kReasonBytes, 'x') + "\u2026"},
  };
  // Counts sort descending, and ties sort by text, so a comes before b. Empty reasons only add to
  // "other", and five reasons are named at most: in the seven-reason case r6 + r7 = 2 + 1 gives "3
  // other". A long reason is cut to kReasonBytes plus an ellipsis.
  for (const auto& c : cases) {
    ReasonTally tally;
    for (const auto& [reason, n] : c.added)
      for (int i = 0; i < n; ++i) tally.add(reason);
    EXPECT_EQ(tally.text(), c.text);
  }
}

// However many distinct reasons come, only the first few are kept apart.
TEST(ReasonTally, DistinctReasonsAreBounded) {
  ReasonTally tally;
  // Together with the repeat of host 0 below, there are 100001 additions. The text names host 0
  // (2) and four singles, so 100001 - 2 - 4 remain in "other".
  for (int i = 0; i < 100000; ++i) tally.add("cannot reach host " + std::to_string(i));
  tally.add("cannot reach host 0");
  EXPECT_EQ(tally.distinct(), ReasonTally::kKept);
  const std::string text = tally.text();
  EXPECT_EQ(text.rfind("2 \u00d7 cannot reach host 0, 1 \u00d7 ", 0), 0u) << text;
  EXPECT_NE(text.find(", " + std::to_string(100001 - 2 - 4) + " other"), std::string::npos) << text;
}

TEST(ReplyFormat, ReasonsGroupWhatManyRepliesShare) {
  mbus::message request;
  request.insert<mbus::string_id>(FLD_EXPECT2, "\\+OK");
  auto with = [](mbus::message m, std::initializer_list<std::pair<uint32_t, uint32_t>> u32s,
                 int connected = -1) {
    for (auto [id, v] : u32s) m.insert<mbus::u32_id>(id, v);
    if (connected >= 0) m.insert<mbus::bool_id>(FLD_CONNECTED, connected == 1);
    m.insert<mbus::string_id>(FLD_RECEIVED, "different every time");
    return m;
  };
  const mbus::message timeout = mbus::errorMsg(mbus::ERR_TIMEOUT, "timeout");
  struct Case {
    Command cmd;
    mbus::message reply;
    std::string reason;
  } cases[] = {
      {Command::Tcp, with(mbus::failedMsg("connect: Connection refused"), {{FLD_STEP, 0}}, 0),
       "connect: Connection refused"},
      {Command::Tcp, with(mbus::failedMsg("connection closed"), {{FLD_STEP, 2}}, 1),
       "step 2: connection closed"},
      {Command::Tcp, with(timeout, {{FLD_STEP, 2}}, 1), "step 2: waiting for /\\+OK/"},
      {Command::Tcp, with(timeout, {{FLD_STEP, 1}}, 1), "step 1"},
      {Command::Tcp, with(timeout, {{FLD_STEP, 0}}, 0), "connecting"},
      {Command::Udp, with(mbus::failedMsg("recv: Connection refused"), {{FLD_STEP, 1}}),
       "step 1: recv: Connection refused"},
      {Command::Netbios, timeout, ""},
      {Command::Netbios, mbus::failedMsg("sendto: Permission denied"), "sendto: Permission denied"},
      {Command::Netbios,
       mbus::errorMsg(ERR_UNRESOLVED, "cannot resolve a.test: Domain name not found"),
       "cannot resolve: Domain name not found"},
      {Command::Netbios, mbus::errorMsg(mbus::ERR_DENIED, "permission denied"),
       "permission denied"},
  };
  // The reason drops detail that varies per reply, such as the received text, so that many replies
  // can be grouped. A timeout at step 2 names the expected pattern from FLD_EXPECT2, one at step 1
  // gives just "step 1", and one at step 0 gives "connecting". The unresolved case drops the host
  // name, and a netbios timeout gives no reason.
  for (const auto& c : cases) {
    FormatContext ctx;
    ctx.request = &request;
    EXPECT_EQ(replyReason(c.cmd, c.reply, ctx), c.reason) << c.reason;
  }
}

std::vector<std::string> fileLabels(TargetFile& file, TargetFile::Read& last, std::string& err) {
  std::vector<std::string> out;
  TargetEntry entry;
  while ((last = file.next(entry, err, true)) == TargetFile::Read::Entry) {
    TargetList list;
    list.add(entry);
    Target t;
    list.next(t);
    out.push_back(t.label());
  }
  return out;
}

TEST(TargetFile, LinesAreCheckedThroughThenReadAgain) {
  testkit::TempDir dir;
  const std::string path = dir.file("targets");
  std::ofstream(path) << "# hosts\n\n  127.0.0.1:22,80   # two ports\r\n127.0.0.2-3:7\n127.0.0.9:9";
  std::string err;
  auto file = TargetFile::open(path, false, err);
  ASSERT_TRUE(file) << err;
  ASSERT_TRUE(file->rereadable());
  uint64_t targets = 0;
  // check() walks the whole file and counts targets: 2 + 2 + 1 = 5. Comments, blank lines, a CRLF
  // ending and a final line without a newline are all handled. The file is then read again from
  // the start by fileLabels.
  ASSERT_TRUE(file->check(targets, err)) << err;
  EXPECT_EQ(targets, 5u);
  TargetFile::Read last;
  EXPECT_EQ(fileLabels(*file, last, err),
            (std::vector<std::string>{"127.0.0.1:22", "127.0.0.2:7", "127.0.0.9:9"}));
  EXPECT_EQ(last, TargetFile::Read::End) << err;

  std::ofstream(path) << "127.0.0.1:22\n\n# fine so far\n127.0.0.1:22-x\n";
  file = TargetFile::open(path, false, err);
  ASSERT_TRUE(file) << err;
  EXPECT_FALSE(file->check(targets, err));
  EXPECT_EQ(err.rfind(path + " line 4: bad target '127.0.0.1:22-x'", 0), 0u) << err;

  std::ofstream(path) << "127.0.0.1\n127.0.0.1:137\n";
  file = TargetFile::open(path, true, err);
  ASSERT_TRUE(file) << err;
  EXPECT_FALSE(file->check(targets, err));
  EXPECT_EQ(err,
            path + " line 2: bad host '127.0.0.1:137': netbios takes a HOST alone, without a port");
}

TEST(TargetFile, FilesThatCannotBeReadSayWhy) {
  testkit::TempDir dir;
  struct Case {
    std::string path, said;
  } cases[] = {
      {dir.file("missing"), "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto file = TargetFile::open(c.path, false, err);
    TargetEntry entry;
    // A missing file or a directory may fail at open or at the first read. Either way, the same
    // message with the system's error text is expected.
    if (file) {
      EXPECT_EQ(file->next(entry, err, true), TargetFile::Read::Bad) << c.path;
    }
    EXPECT_EQ(err, "--file: cannot read '" + c.path + "': " + c.said);
  }
}

// Over-long lines are never kept whole: a target before a long comment
// stands, a long target is refused with its start only.
TEST(TargetFile, LongLines) {
  testkit::TempDir dir;
  const std::string path = dir.file("long");
  std::ofstream(path) << "127.0.0.1:1 #" << std::string(3 * kMaxLineBytes, '#') << "\n"
                      << "127.0.0.1:2\n"
                      << std::string(kMaxLineBytes + 1, 'a') << "\n";
  std::string err;
  auto file = TargetFile::open(path, false, err);
  ASSERT_TRUE(file) << err;
  TargetFile::Read last;
  EXPECT_EQ(fileLabels(*file, last, err), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  EXPECT_EQ(last, TargetFile::Read::Bad);
  EXPECT_EQ(err, path + " line 3: longer than 65536 bytes: '" + std::string(80, 'a') + "\u2026'");
}

// A pipe is read when the loop sees input, never waiting in a read.
TEST(TargetFile, PipeIsReadAsItsLinesCome) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string err;
  // Opening through /proc/self/fd gives the file its own descriptor for the pipe, so the original
  // read end can be closed right away.
  auto file = TargetFile::open("/proc/self/fd/" + std::to_string(fds[0]), false, err);
  close(fds[0]);
  ASSERT_TRUE(file) << err;
  EXPECT_FALSE(file->rereadable());
  mbus::ThinRunner loop;
  int arrived = 0;
  ASSERT_TRUE(file->watch(loop, [&] { ++arrived; }));
  TargetEntry entry;
  EXPECT_EQ(file->next(entry, err), TargetFile::Read::Later);
  // wanted() asks for the next readiness callback. The loop then runs up to 100 rounds of 50 ms
  // until that many callbacks have arrived.
  auto await = [&](int n) {
    file->wanted();
    for (int i = 0; i < 100 && arrived < n; ++i) loop.runOnce(50);
    return arrived == n;
  };
  const std::string half = "127.0.0.1:", rest = "5\n";
  ASSERT_EQ(write(fds[1], half.data(), half.size()), ssize_t(half.size()));
  ASSERT_TRUE(await(1));
  // Half a line is not an entry yet: Later until the newline comes. Closing the write end then
  // turns Later into End.
  EXPECT_EQ(file->next(entry, err), TargetFile::Read::Later);
  ASSERT_EQ(write(fds[1], rest.data(), rest.size()), ssize_t(rest.size()));
  ASSERT_TRUE(await(2));
  EXPECT_EQ(file->next(entry, err), TargetFile::Read::Entry) << err;
  EXPECT_EQ(entry.ports.front().first, 5);
  EXPECT_EQ(file->next(entry, err), TargetFile::Read::Later);
  close(fds[1]);
  ASSERT_TRUE(await(3));
  EXPECT_EQ(file->next(entry, err), TargetFile::Read::End);
}

// Usage errors name what is wrong and what would be right, in one line.
TEST(CommandLine, UsageErrorsSayWhatToDo) {
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"netbios", "127.0.0.1:137"},
       "bad host '127.0.0.1:137': netbios takes a HOST alone, without a port"},
      {{"tcp", "::1:22"}, "IPv6 addresses go in brackets, e.g. [::1]:22"},
      {{"netbios", "127.0.0.1", "--send1", "x"},
       "--send1 is not an option of netbios (only of tcp and udp)"},
      {{"udp", "127.0.0.1:9", "--payload", "x"},
       "--payload is not an option of udp (only of send)"},
      {{"tcp", "127.0.0.1:1", "--send4", "x"}, "unknown option '--send4' (see sonde --help"},
      {{"tcp", "127.0.0.1:1", "--expect1"}, "--expect1 needs a value (--expect1 RE)"},
      {{"tcp", "127.0.0.1:1", "-c"}, "--concurrency needs a value (-c, --concurrency N)"},
      {{"tpc", "127.0.0.1:1"}, "unknown command 'tpc' (one of tcp, udp, netbios, send, call)"},
      {{"udp", "127.0.0.1:53"}, "--send1 is required for udp"},
      {{"-f", dir.file("missing"), "netbios"},
       "--file: cannot read '" + dir.file("missing") + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"sonde"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // argv points into the strings held by words, so words must outlive the parse call.
    for (std::string& w : words) argv.push_back(w.data());
    std::stringstream err;
    // std::cerr is redirected to capture the message and restored before the checks, so failing
    // expectations still print normally.
    std::streambuf* was = std::cerr.rdbuf(err.rdbuf());
    const Parsed parsed = parseCommandLine(static_cast<int>(argv.size()), argv.data(), nullptr);
    std::cerr.rdbuf(was);
    EXPECT_FALSE(parsed.run) << c.said;
    EXPECT_EQ(parsed.exitStatus, 2) << c.said;
    const std::string line = err.str();
    EXPECT_EQ(line.rfind("sonde: ", 0), 0u) << line;
    // Every usage error is exactly one line starting "sonde: ", with exit status 2 and parsed.run
    // false.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_NE(line.find(c.said), std::string::npos) << c.said << "\n got: " << line;
  }
}
