#include "support/pem_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace support {

void X509Free::operator()(x509_st* cert) const {
  X509_free(cert);
}

std::optional<std::vector<X509Ptr>> parsePemCerts(std::string_view pem, std::string& why) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) {
    why = "out of memory";
    return std::nullopt;
  }
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
    certs.emplace_back(cert);
  // The loop ends at the end of the text (no start line found) or at a
  // block that does not parse; only the first is the normal end.
  const unsigned long err = ERR_peek_last_error();
  // The first error says what was wrong; those after it, where it was found.
  const unsigned long first = ERR_peek_error();
  ERR_clear_error();
  if (err && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    const char* reason = ERR_reason_error_string(first);
    why = std::string("certificate ") + std::to_string(certs.size() + 1) +
          " does not parse: " + (reason ? reason : "unknown error");
    return std::nullopt;
  }
  if (certs.empty()) {
    why = "holds no PEM certificate";
    return std::nullopt;
  }
  return certs;
}

}  // namespace support
