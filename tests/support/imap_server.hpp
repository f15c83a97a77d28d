#pragma once
// Dovecot as an IMAP server that offers STARTTLS, for end-to-end tests of
// TLS after a plain step: on a loopback address of its own, with its
// configuration, state and log in a temporary directory, stopped with the
// fixture. Nobody can log in; a probe needs no more than the greeting,
// STARTTLS and CAPABILITY.
#include <cstdint>
#include <string>

#include "support/tls_peers.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testing_support {

class ImapServer {
 public:
  // Serves pair's certificate after STARTTLS.
  explicit ImapServer(const KeyPair& pair);
  ~ImapServer();
  ImapServer(const ImapServer&) = delete;
  ImapServer& operator=(const ImapServer&) = delete;

  bool ready() const { return ready_; }
  std::string log() const;
  uint32_t address() const { return address_; }  // network order
  // "ADDR:PORT", as /probe and the client take it.
  std::string target() const;

 private:
  testkit::TempDir dir_{"sonde-imap"};
  uint32_t address_;
  // The address is this fixture's own, so any port is free on it.
  uint16_t port_ = 1143;
  testkit::Process process_;
  bool ready_ = false;
};

}  // namespace testing_support
