#pragma once
// What a TLS probe's reply says about the connection and the certificate it
// was shown (fields 30-36), in the forms the client and /probe print.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mbus/message.hpp"

namespace protocol {

struct TlsReply {
  std::string version;  // "TLSv1.3"; empty when the handshake did not end
  std::string cipher;
  // The rest only when a certificate was received.
  std::optional<uint32_t> notAfter;  // earliest of the chain, Unix seconds
  std::string subject, issuer;       // the leaf's, RFC 4514
  std::string san;                   // the leaf's alternative names, comma-separated
  std::string sha256;                // of the leaf, 32 bytes

  // nullopt when the reply has none of the fields.
  static std::optional<TlsReply> of(const mbus::message& reply);
};

// "2027-01-22T07:52:18Z"
std::string isoUtc(uint32_t unixSeconds);
// Lower-case hex, two digits a byte.
std::string hexBytes(std::string_view bytes);
// The DNS names among the alternative names of FLD_CERT_SAN (host names,
// addresses, mail addresses and URIs, comma-separated), joined by commas:
// how the blackbox exporter labels them.
std::string dnsNames(std::string_view san);
// Whole days from now to notAfter, rounded down (negative once past).
int64_t daysLeft(uint32_t notAfter, int64_t now);

}  // namespace protocol
