#pragma once
// TLS peers for probe tests: a private certificate authority whose
// certificates are made with the openssl program, and nginx serving them on
// a loopback address of its own, one port per listener.
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace testing_support {

struct KeyPair {
  std::string cert, key;  // file paths, PEM
};

class TestPki {
 public:
  TestPki();
  // The authority's certificate, as PEM text.
  const std::string& caPem() const { return caPem_; }
  // A leaf for name (CN and DNS SAN) signed by the authority, valid for
  // days (-1: expired since yesterday). With selfSigned, signed by itself.
  KeyPair leaf(const std::string& name, int days = 30, bool selfSigned = false);
  std::string dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_{"sonde-pki"};
  std::string caPem_;
  int made_ = 0;
};

// One TLS listener of nginx: its certificates by server name (the first is
// the default) and the protocol versions it accepts.
struct TlsListener {
  std::vector<std::pair<std::string, KeyPair>> servers;
  std::string protocols = "TLSv1.2 TLSv1.3";
};

class TlsNginx {
 public:
  explicit TlsNginx(const std::vector<TlsListener>& listeners);
  ~TlsNginx();
  TlsNginx(const TlsNginx&) = delete;
  TlsNginx& operator=(const TlsNginx&) = delete;

  bool ready() const { return ready_; }
  std::string log() const;
  uint32_t address() const { return address_; }  // network order
  // The port of listener i (host order). Each answers GET / with "sonde
  // <name>\n", and a POST to /upload, once all its body has come, with 502.
  uint16_t port(size_t i) const { return static_cast<uint16_t>(basePort_ + i); }

 private:
  testkit::TempDir dir_{"sonde-tls"};
  uint32_t address_;
  uint16_t basePort_ = 8443;
  testkit::Process process_;
  bool ready_ = false;
};

}  // namespace testing_support
