#pragma once
// Certificates given as PEM text (a trust list a request or a module file
// carries): parsed once here, so that the check of a request and the TLS
// context built from it read the text the same way.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace support {

struct X509Free {
  void operator()(x509_st* cert) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Free>;

// The certificates of pem, in order; nullopt with why set when the text
// holds none or a block that does not parse.
std::optional<std::vector<X509Ptr>> parsePemCerts(std::string_view pem, std::string& why);

}  // namespace support
