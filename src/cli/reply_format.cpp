#include "cli/reply_format.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "bus/fields.hpp"
#include "cli/escapes.hpp"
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
  switch (reply.get<u32_id>(mbus::FLD_STATUS)) {
    case mbus::STATUS_OK:
      return "ok";
    case mbus::STATUS_FAILED:
      return "failed";
    default:
      return reply.get<u32_id>(mbus::FLD_ERR_CODE) == mbus::ERR_TIMEOUT ? "timeout" : "error";
  }
}

bool replySucceeded(const mbus::message& reply) {
  return reply.get<u32_id>(mbus::FLD_STATUS) == mbus::STATUS_OK;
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

std::string elapsedText(const mbus::message& reply) {
  return reply.has(FLD_ELAPSED) ? std::to_string(reply.get<u32_id>(FLD_ELAPSED)) + " ms" : "-";
}

}  // namespace

std::string formatHuman(Command cmd, const std::string& target, const mbus::message& reply) {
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
        line += elapsedText(reply);
      } else {
        line += pad(status, 33) + pad(elapsedText(reply), 7) + text;
      }
      break;
    case Command::Tcp:
    case Command::Udp:
    case Command::Send:
      line = pad(target, 21) + pad(status, 7) + pad(elapsedText(reply), 8) + text;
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
  void raw(const char* k, const std::string& json) {
    key(k);
    out_ += json;
  }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_;
};
}  // namespace

std::string formatJson(Command cmd, const std::string& target, const mbus::message& reply) {
  JsonLine j;
  if (reply.has(mbus::FLD_ERR_CODE)) j.number("code", reply.get<u32_id>(mbus::FLD_ERR_CODE));
  j.string("command", commandName(cmd));
  if (reply.has(FLD_CONNECTED)) j.boolean("connected", reply.get<bool_id>(FLD_CONNECTED));
  if (reply.has(FLD_ELAPSED)) j.number("elapsed_ms", reply.get<u32_id>(FLD_ELAPSED));
  if (cmd == Command::Call) {
    nlohmann::json fields = nlohmann::json::object();
    for (const mbus::Field& f : reply.fields())
      if (!isReserved(f.id)) fields[std::to_string(f.id)] = fieldJson(f);
    if (!fields.empty()) j.raw("fields", fields.dump());
  }
  if (reply.has(FLD_GROUP_NAME)) j.string("group", reply.get<string_id>(FLD_GROUP_NAME));
  if (reply.has(FLD_NAME)) j.string("name", reply.get<string_id>(FLD_NAME));
  j.string("status", replyStatus(reply));
  if (!target.empty()) j.string("target", target);
  if (reply.has(mbus::FLD_ERR_TEXT)) j.string("text", reply.get<string_id>(mbus::FLD_ERR_TEXT));
  return j.done();
}

}  // namespace cli
