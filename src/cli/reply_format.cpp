#include "cli/reply_format.hpp"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/escapes.hpp"
#include "cli/targets.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_report.hpp"
#include "protocol/probe_script.hpp"
#include "protocol/reply_status.hpp"
#include "protocol/tls_reply.hpp"
#include "support/ip_addr.hpp"

namespace cli {

using mbus::bool_id;
using mbus::string_id;
using mbus::u32_id;

const char* commandName(Command c) {
  switch (c) {
    case Command::Tcp:
      return "tcp";
    case Command::Udp:
      return "udp";
    case Command::Netbios:
      return "netbios";
    case Command::Send:
      return "send";
    case Command::Call:
      return "call";
  }
  return "?";
}

std::string replyStatus(const mbus::message& reply) {
  return protocol::replyStatusName(protocol::replyStatusOf(reply));
}

bool replySucceeded(const mbus::message& reply) {
  return protocol::replyStatusOf(reply) == protocol::ReplyStatus::Ok;
}

std::string latin1ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

namespace {

bool isReserved(uint32_t id) {
  return id >= 0xff0000 && id <= 0xff00ff;
}

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s + ' ';
}

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

std::string fieldText(const mbus::Field& f) {
  switch (f.type) {
    case mbus::FieldType::U32:
      return std::to_string(f.num);
    case mbus::FieldType::Be32:
      return support::IPAddr{f.num}.str();
    case mbus::FieldType::Bool:
      return f.num ? "true" : "false";
    case mbus::FieldType::Ip6:
      return support::IP6Addr::fromBytes(f.str).value_or(support::IP6Addr{}).str();
    case mbus::FieldType::String: {
      // Appended in place: "literal" + a temporary string makes GCC 12 at
      // -O3 warn (-Wrestrict) about an overlap that cannot happen.
      std::string quoted = "\"";
      quoted += encodeEscapes(f.str);
      quoted += '"';
      return quoted;
    }
  }
  return "";
}

nlohmann::json fieldJson(const mbus::Field& f) {
  switch (f.type) {
    case mbus::FieldType::U32:
      return f.num;
    case mbus::FieldType::Be32:
      return support::IPAddr{f.num}.str();
    case mbus::FieldType::Bool:
      return f.num != 0;
    case mbus::FieldType::Ip6:
      return support::IP6Addr::fromBytes(f.str).value_or(support::IP6Addr{}).str();
    case mbus::FieldType::String:
      return latin1ToUtf8(f.str);
  }
  return nullptr;
}

std::optional<uint32_t> elapsedMs(const mbus::message& reply, const FormatContext& ctx) {
  if (reply.has(FLD_ELAPSED)) return reply.get<u32_id>(FLD_ELAPSED);
  return ctx.waitedMs;
}

std::string elapsedText(const mbus::message& reply, const FormatContext& ctx) {
  const auto ms = elapsedMs(reply, ctx);
  return ms ? std::to_string(*ms) + " ms" : "-";
}

std::string quoted(const std::string& bytes) {
  std::string q = "\"";
  q += encodeEscapes(bytes);
  q += '"';
  return q;
}

// Patterns and texts as typed: printable bytes unchanged (a pattern's
// backslashes included), others as C escapes.
std::string plainText(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += encodeEscapes(std::string(1, static_cast<char>(c)));
  }
  return out;
}

// "step N, <text>, waiting for /<pattern>/, got "<bytes>"": where a probe
// stood when it failed or timed out, and what had come back.
std::string stepDetail(const mbus::message& reply, const FormatContext& ctx,
                       const std::string& status) {
  std::vector<std::string> parts;
  const uint32_t step = reply.get<u32_id>(FLD_STEP);
  const bool inStep = step >= 1 && step <= 3;
  if (inStep) parts.push_back("step " + std::to_string(step));
  // "timeout timeout" says nothing twice.
  if (const std::string text = reply.get<string_id>(mbus::FLD_ERR_TEXT);
      !text.empty() && text != status)
    parts.push_back(plainText(text));
  if (inStep && ctx.request) {
    const std::string pattern = protocol::ProbeScript::fromRequest(*ctx.request).awaited(step - 1);
    if (!pattern.empty()) parts.push_back("waiting for /" + plainText(pattern) + "/");
  }
  if (reply.has(FLD_RECEIVED)) parts.push_back("got " + quoted(reply.get<string_id>(FLD_RECEIVED)));
  std::string line;
  for (const auto& p : parts) {
    if (!line.empty()) line += ", ";
    line += p;
  }
  return line;
}

std::string macText(const std::string& mac) {
  std::string out;
  char buf[4];
  for (unsigned char c : mac) {
    snprintf(buf, sizeof buf, "%02x", c);
    if (!out.empty()) out += ':';
    out += buf;
  }
  return out;
}

// One entry of a name table: its 15-byte name without trailing blanks and
// zero bytes, its suffix byte and its flags.
struct NameEntry {
  std::string name;
  unsigned suffix;
  unsigned flags;
  bool group() const { return flags & 0x8000; }
};

std::vector<NameEntry> nameEntries(const std::string& table) {
  std::vector<NameEntry> out;
  for (size_t at = 0; at + 18 <= table.size(); at += 18) {
    const auto* e = reinterpret_cast<const unsigned char*>(table.data() + at);
    size_t n = 15;
    while (n > 0 && (e[n - 1] == ' ' || e[n - 1] == 0)) --n;
    out.push_back({std::string(table.data() + at, n), e[15], unsigned(e[16]) << 8 | e[17]});
  }
  return out;
}

bool asksTls(const FormatContext& ctx) {
  return ctx.request && (ctx.request->get<bool_id>(FLD_TLS) || ctx.request->has(FLD_STARTTLS));
}

// "TLSv1.3, cert expires 2027-01-22 (40 days)": what a TLS success adds.
std::string tlsSummary(const protocol::TlsReply& t, const FormatContext& ctx) {
  std::string out = t.version;
  if (t.notAfter) {
    const int64_t now = ctx.now ? ctx.now : int64_t(time(nullptr));
    const int64_t days = protocol::daysLeft(*t.notAfter, now);
    if (!out.empty()) out += ", ";
    out += "cert expires " + protocol::isoUtc(*t.notAfter).substr(0, 10) + " (" +
           std::to_string(days) + (days == 1 || days == -1 ? " day)" : " days)");
  }
  return out;
}

}  // namespace

std::string replyReason(Command cmd, const mbus::message& reply, const FormatContext& ctx) {
  const std::string status = replyStatus(reply);
  std::string text = plainText(reply.get<string_id>(mbus::FLD_ERR_TEXT));
  if (text == status) text.clear();  // "timeout" says no more than the status
  if (reply.get<u32_id>(mbus::FLD_ERR_CODE) == ERR_UNRESOLVED) {
    // "cannot resolve NAME: why": each name its own, the why shared.
    constexpr std::string_view kPrefix = "cannot resolve ";
    const size_t colon = text.find(": ", kPrefix.size());
    if (text.rfind(kPrefix, 0) == 0 && colon != std::string::npos)
      text = "cannot resolve" + text.substr(colon);
    return text;
  }
  if (cmd != Command::Tcp && cmd != Command::Udp) return text;
  const uint32_t step = reply.get<u32_id>(FLD_STEP);
  if (step >= 1 && step <= 3) {
    if (text.empty() && ctx.request) {
      const uint32_t expectIds[3] = {FLD_EXPECT1, FLD_EXPECT2, FLD_EXPECT3};
      const std::string pattern = ctx.request->get<string_id>(expectIds[step - 1]);
      if (!pattern.empty()) text = "waiting for /" + plainText(pattern) + "/";
    }
    return "step " + std::to_string(step) + (text.empty() ? "" : ": " + text);
  }
  // A TCP probe that never connected and gives no text timed out connecting.
  if (text.empty() && cmd == Command::Tcp && reply.has(FLD_CONNECTED) &&
      !reply.get<bool_id>(FLD_CONNECTED))
    return "connecting";
  return text;
}

std::string formatHuman(Command cmd, const std::string& target, const mbus::message& reply,
                        const FormatContext& ctx) {
  const std::string status = replyStatus(reply);
  std::string text = encodeEscapes(reply.get<string_id>(mbus::FLD_ERR_TEXT));
  // "timeout timeout" says nothing twice.
  if (cmd != Command::Call && text == status) text.clear();
  std::string line;
  switch (cmd) {
    case Command::Netbios:
      line = pad(target, 15);
      if (status == "ok") {
        line += pad(encodeEscapes(reply.get<string_id>(FLD_NAME)), 16);
        line += pad(encodeEscapes(reply.get<string_id>(FLD_GROUP_NAME)), 16);
        line += pad(elapsedText(reply, ctx), 8);
        if (ctx.verbose && reply.has(FLD_MAC)) line += macText(reply.get<string_id>(FLD_MAC));
        if (ctx.verbose) {
          // The whole table, one entry a line, as nbtscan -v shows it.
          for (const NameEntry& e : nameEntries(reply.get<string_id>(FLD_NAMES))) {
            char suffix[8];
            snprintf(suffix, sizeof suffix, "<%02x>", e.suffix);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            line += "\n  " + pad(encodeEscapes(e.name), 15) + pad(suffix, 4) +
                    pad(e.group() ? "group" : "unique", 6) + hex(e.flags);
          }
        }
      } else {
        line += pad(status, 33) + pad(elapsedText(reply, ctx), 7) + text;
      }
      break;
    case Command::Tcp:
    case Command::Udp: {
      line = pad(target, 21) + pad(status, 7) + pad(elapsedText(reply, ctx), 8);
      const auto tls = protocol::TlsReply::of(reply);
      if (status == "ok") {
        if (tls) line += pad(tlsSummary(*tls, ctx), 0);
        line += ctx.verbose && reply.has(FLD_RECEIVED) ? quoted(reply.get<string_id>(FLD_RECEIVED))
                                                       : "";
      } else {
        line += stepDetail(reply, ctx, status);
      }
      if (ctx.verbose && tls && tls->notAfter) {
        // The certificate, whether or not it passed: a failure's is the
        // one to look at.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (status != "ok") line += "\n  " + tlsSummary(*tls, ctx);
        line += "\n  subject " + plainText(tls->subject) + "\n  issuer  " + plainText(tls->issuer) +
                "\n  names   " + plainText(tls->san) + "\n  sha256  " +
                protocol::hexBytes(tls->sha256);
      }
      if (ctx.verbose && reply.has(FLD_REPORT)) {
        // What the probe did, one event a line, under its result.
        while (!line.empty() && line.back() == ' ') line.pop_back();
        for (const std::string& event :
             protocol::reportLines(protocol::decodeReport(reply.get<string_id>(FLD_REPORT))))
          line += "\n  " + event;
      }
      break;
    }
    case Command::Send:
      line = pad(target, 21) + pad(status, 7) + pad(elapsedText(reply, ctx), 8) + text;
      break;
    case Command::Call:
      line = status;
      if (reply.has(mbus::FLD_ERR_CODE))
        line += " code=" + hex(reply.get<u32_id>(mbus::FLD_ERR_CODE));
      if (reply.has(mbus::FLD_ERR_TEXT)) line += " text=\"" + text + "\"";
      for (const mbus::Field& f : reply.fields()) {
        if (isReserved(f.id)) continue;
        line += ' ';
        line += std::to_string(f.id);
        line += '=';
        line += fieldText(f);
      }
      break;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string formatSent(const std::string& target, size_t bytes, bool json) {
  if (json) {
    nlohmann::json j{{"target", target}, {"command", "send"}, {"status", "sent"}, {"bytes", bytes}};
    return j.dump();
  }
  return pad(target, 21) + pad("sent", 7) + std::to_string(bytes) + " bytes";
}

namespace {
// Sweeps print one line per reply: the line is written key by key (in
// sorted order, as a JSON object would print) instead of building an
// object, which cost a quarter of the client's time.
class JsonLine {
 public:
  void key(const char* k) {
    out_ += out_.empty() ? "{\"" : ",\"";
    out_ += k;
    out_ += "\":";
  }
  void string(const char* k, const std::string& bytes) {
    key(k);
    out_ += nlohmann::json(latin1ToUtf8(bytes)).dump();
  }
  void number(const char* k, uint32_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void boolean(const char* k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  void null(const char* k) {
    key(k);
    out_ += "null";
  }
  void raw(const char* k, const std::string& json) {
    key(k);
    out_ += json;
  }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_;
};
}  // namespace

std::string formatJson(Command cmd, const std::string& target, const mbus::message& reply,
                       const FormatContext& ctx) {
  JsonLine j;
  if (cmd == Command::Call) {
    if (reply.has(mbus::FLD_ERR_CODE)) j.number("code", reply.get<u32_id>(mbus::FLD_ERR_CODE));
    j.string("command", commandName(cmd));
    if (reply.has(FLD_CONNECTED)) j.boolean("connected", reply.get<bool_id>(FLD_CONNECTED));
    if (reply.has(FLD_ELAPSED)) j.number("elapsed_ms", reply.get<u32_id>(FLD_ELAPSED));
    nlohmann::json fields = nlohmann::json::object();
    for (const mbus::Field& f : reply.fields())
      if (!isReserved(f.id)) fields[std::to_string(f.id)] = fieldJson(f);
    if (!fields.empty()) j.raw("fields", fields.dump());
    if (reply.has(FLD_GROUP_NAME)) j.string("group", reply.get<string_id>(FLD_GROUP_NAME));
    if (reply.has(FLD_NAME)) j.string("name", reply.get<string_id>(FLD_NAME));
    j.string("status", replyStatus(reply));
    if (!target.empty()) j.string("target", target);
    if (reply.has(mbus::FLD_ERR_TEXT)) j.string("text", reply.get<string_id>(mbus::FLD_ERR_TEXT));
    return j.done();
  }
  // Every line of the command carries the same keys, in sorted order.
  const bool probe = cmd == Command::Tcp || cmd == Command::Udp;
  auto str = [&](const char* k, uint32_t id) {
    if (reply.has(id))
      j.string(k, reply.get<string_id>(id));
    else
      j.null(k);
  };
  // TLS keys on every line of a TLS command, and on no other.
  const bool tlsKeys = cmd == Command::Tcp && asksTls(ctx);
  const auto tls = tlsKeys ? protocol::TlsReply::of(reply) : std::nullopt;
  auto tlsString = [&](const char* k, const std::string& v) {
    if (tls && !v.empty())
      j.string(k, v);
    else
      j.null(k);
  };
  if (tlsKeys) {
    const bool cert = tls && tls->notAfter;
    tlsString("cert_issuer", cert ? tls->issuer : "");
    if (cert)
      j.string("cert_not_after", protocol::isoUtc(*tls->notAfter));
    else
      j.null("cert_not_after");
    tlsString("cert_san", cert ? tls->san : "");
    tlsString("cert_sha256", cert ? protocol::hexBytes(tls->sha256) : "");
    tlsString("cert_subject", cert ? tls->subject : "");
  }
  if (reply.has(mbus::FLD_ERR_CODE))
    j.number("code", reply.get<u32_id>(mbus::FLD_ERR_CODE));
  else
    j.null("code");
  j.string("command", commandName(cmd));
  if (cmd == Command::Tcp) {
    if (reply.has(FLD_CONNECTED))
      j.boolean("connected", reply.get<bool_id>(FLD_CONNECTED));
    else
      j.null("connected");
  }
  if (const auto ms = elapsedMs(reply, ctx))
    j.number("elapsed_ms", *ms);
  else
    j.null("elapsed_ms");
  if (cmd == Command::Netbios) str("group", FLD_GROUP_NAME);
  // The sonded that answered, when several serve one bus.
  str("instance", FLD_INSTANCE);
  if (cmd == Command::Netbios) {
    if (reply.has(FLD_MAC))
      j.string("mac", macText(reply.get<string_id>(FLD_MAC)));
    else
      j.null("mac");
    str("name", FLD_NAME);
    if (reply.has(FLD_NAMES)) {
      nlohmann::json names = nlohmann::json::array();
      for (const NameEntry& e : nameEntries(reply.get<string_id>(FLD_NAMES)))
        names.push_back({{"flags", e.flags},
                         {"group", e.group()},
                         {"name", latin1ToUtf8(e.name)},
                         {"suffix", e.suffix}});
      j.raw("names", names.dump());
    } else {
      j.null("names");
    }
  }
  if (probe) str("received", FLD_RECEIVED);
  j.string("status", replyStatus(reply));
  if (probe) {
    if (reply.has(FLD_STEP))
      j.number("step", reply.get<u32_id>(FLD_STEP));
    else
      j.null("step");
  }
  j.string("target", target);
  str("text", mbus::FLD_ERR_TEXT);
  if (tlsKeys) {
    tlsString("tls_cipher", tls ? tls->cipher : "");
    tlsString("tls_version", tls ? tls->version : "");
  }
  return j.done();
}

}  // namespace cli
