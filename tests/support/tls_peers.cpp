/*
 * Makes test certificates with the openssl program and serves them through nginx. TestPki creates
 * a self-signed authority once. Each leaf() call then makes a key and a signing request, and signs
 * it either with the authority or with its own key, numbering its files so later calls never
 * overwrite earlier ones. TlsNginx writes one server block for each listener and name, putting
 * listener i on port basePort_ + i, and is ready only once every listener's port accepts TCP.
 */
#include "support/tls_peers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

namespace {

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testkit::RunResult r = testkit::run(argv);
  // ASSERT_EQ returns only from this helper, so a caller goes on to its next step even after a
  // failed run; the test is still marked failed, with openssl's error output.
  ASSERT_EQ(r.exitStatus, 0) << r.err;
}

// P-256 keys: quick to make, and what most servers use today.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

}  // namespace

TestPki::TestPki() {
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  // The authority is valid for 30 days under a fixed subject; -nodes in kNewKey leaves its key
  // unencrypted.
  args.insert(args.end(), {"-keyout", dir_.file("ca.key"), "-out", dir_.file("ca.pem"), "-days",
                           "30", "-subj", "/O=sonde/CN=sonde test CA"});
  openssl(args);
  caPem_ = testkit::fileContents(dir_.file("ca.pem"));
}

KeyPair TestPki::leaf(const std::string& name, int days, bool selfSigned) {
  // ++made_ numbers the leaves from 1, so the second call writes leaf2.key, leaf2.csr, leaf2.ext
  // and leaf2.pem.
  const std::string base = dir_.file("leaf" + std::to_string(++made_));
  KeyPair pair{base + ".pem", base + ".key"};
  // The extension file carries the DNS subject alternative name, which the signing step puts into
  // the certificate.
  std::ofstream(base + ".ext") << "subjectAltName=DNS:" << name << "\n";
  std::vector<std::string> req{"req"};
  req.insert(req.end(), kNewKey.begin(), kNewKey.end());
  req.insert(req.end(), {"-keyout", pair.key, "-out", base + ".csr", "-subj", "/CN=" + name});
  openssl(req);
  std::vector<std::string> sign{
      "x509",     "-req",        "-in",  base + ".csr", "-days", std::to_string(days),
      "-extfile", base + ".ext", "-out", pair.cert};
  if (selfSigned) {
    sign.insert(sign.end(), {"-key", pair.key});
  } else {
    // -CAcreateserial lets openssl make the serial file on the first signing with the authority.
    sign.insert(sign.end(),
                {"-CA", dir_.file("ca.pem"), "-CAkey", dir_.file("ca.key"), "-CAcreateserial"});
  }
  openssl(sign);
  return pair;
}

// The configuration is written and closed inside this lambda, so nginx starts from a complete
// file.
TlsNginx::TlsNginx(const std::vector<TlsListener>& listeners)
    : address_(uniqueLoopback()), process_([&] {
        const std::string d = dir_.path();
        const std::string a = support::IPAddr{address_}.str();
        std::ofstream conf(dir_.file("nginx.conf"));
        conf << "daemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
             << "events {}\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
             << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d
             << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n";
        for (size_t i = 0; i < listeners.size(); ++i) {
          const TlsListener& l = listeners[i];
          for (size_t s = 0; s < l.servers.size(); ++s) {
            const auto& [name, pair] = l.servers[s];
            // The first name on a listener becomes its default_server, which answers any client
            // whose requested name matches none of the listener's other blocks.
            conf << "  server {\n    listen " << a << ":" << port(i) << " ssl"
                 << (s == 0 ? " default_server" : "") << ";\n    server_name " << name
                 << ";\n    ssl_certificate " << pair.cert << ";\n    ssl_certificate_key "
                 << pair.key << ";\n    ssl_protocols " << l.protocols << ";\n"
                 << "    location / { return 200 \"sonde " << name
                 << "\\n\"; }\n"
                 // Reads a whole request body before it answers (502: the
                 // port it passes the request on to is closed).
                 << "    location /upload { client_max_body_size 2m; client_body_buffer_size 2m; "
                    "proxy_pass "
                    "http://127.0.0.1:9; }\n  }\n";
          }
        }
        // Closes the http block that was opened before the loop.
        conf << "}\n";
        conf.close();
        return testkit::Process::spawn(
            {"/usr/sbin/nginx", "-p", d, "-c", dir_.file("nginx.conf"), "-e", d + "/error.log"});
      }()) {
  // ready_ starts from whether the spawn worked, and the loop stops at the first port that never
  // accepts.
  ready_ = process_.pid() > 0;
  for (size_t i = 0; ready_ && i < listeners.size(); ++i)
    ready_ = testkit::waitForTcp(address_, port(i));
}

TlsNginx::~TlsNginx() {
  process_.stop(SIGTERM);
}

std::string TlsNginx::log() const {
  return process_.output() + testkit::fileContents(dir_.file("error.log"));
}

}  // namespace testing_support
