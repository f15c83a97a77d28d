/*
 * Reads a TLS probe's reply fields into a TlsReply and provides the formatters the printers use.
 * These give UTC timestamps, lower-case hex, the DNS subset of alternative names, and whole days
 * until expiry.
 */
#include "protocol/tls_reply.hpp"

#include <arpa/inet.h>

#include <ctime>

#include "protocol/fields.hpp"

namespace protocol {

std::optional<TlsReply> TlsReply::of(const mbus::message& reply) {
  // Either a version or an expiry field marks a TLS reply. With neither, there is no TlsReply.
  if (!reply.has(FLD_TLS_VERSION) && !reply.has(FLD_CERT_NOT_AFTER)) return std::nullopt;
  TlsReply t;
  t.version = reply.get<mbus::string_id>(FLD_TLS_VERSION);
  t.cipher = reply.get<mbus::string_id>(FLD_TLS_CIPHER);
  // notAfter stays unset unless the field is present, which keeps "no certificate" apart from a
  // time of zero.
  if (reply.has(FLD_CERT_NOT_AFTER)) t.notAfter = reply.get<mbus::u32_id>(FLD_CERT_NOT_AFTER);
  t.subject = reply.get<mbus::string_id>(FLD_CERT_SUBJECT);
  t.issuer = reply.get<mbus::string_id>(FLD_CERT_ISSUER);
  t.san = reply.get<mbus::string_id>(FLD_CERT_SAN);
  t.sha256 = reply.get<mbus::string_id>(FLD_CERT_SHA256);
  return t;
}

std::string isoUtc(uint32_t unixSeconds) {
  const time_t t = unixSeconds;
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so the byte 0xab becomes "ab".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string dnsNames(std::string_view san) {
  std::string out;
  while (!san.empty()) {
    const size_t comma = san.find(',');
    const std::string name(san.substr(0, comma));
    san = comma == std::string_view::npos ? std::string_view() : san.substr(comma + 1);
    in_addr v4;
    // A URI or an IPv6 address has a colon, a mail address an at sign.
    if (name.empty() || name.find_first_of(":@") != std::string::npos ||
        inet_pton(AF_INET, name.c_str(), &v4) == 1)
      continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

int64_t daysLeft(uint32_t notAfter, int64_t now) {
  const int64_t seconds = int64_t{notAfter} - now;
  // Rounded down, also below zero: expired an hour ago is day -1.
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

}  // namespace protocol
