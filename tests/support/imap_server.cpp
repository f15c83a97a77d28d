/*
 * Runs dovecot as a STARTTLS IMAP peer for tests: the constructor writes its configuration into
 * the fixture's temporary directory and spawns it, ready() reports whether its port accepts, and
 * log() joins its captured output with its log file. The destructor stops it with SIGTERM.
 */
#include "support/imap_server.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

// The configuration is written inside the lambda that initializes process_, so it exists before
// the spawn; this relies on dir_, address_ and port_ being declared before process_.
ImapServer::ImapServer(const KeyPair& pair)
    : address_(uniqueLoopback()), process_([&] {
        const std::string d = dir_.path();
        ::mkdir(dir_.file("run").c_str(), 0755);
        ::mkdir(dir_.file("state").c_str(), 0755);
        // Its own base_dir and instance name keep it apart from any other
        // dovecot; no chroot, so it needs no directories of the package's.
        std::ofstream(dir_.file("dovecot.conf"))
            << "protocols = imap\n"
            << "listen = " << support::IPAddr{address_}.str() << "\n"
            << "base_dir = " << d << "/run\nstate_dir = " << d << "/state\n"
            << "instance_name = sonde-" << support::IPAddr{address_}.str() << "\n"
            << "log_path = " << d << "/dovecot.log\n"
            << "ssl = yes\nssl_cert = <" << pair.cert << "\nssl_key = <" << pair.key << "\n"
            << "ssl_dh = </usr/share/dovecot/dh.pem\n"
            << "disable_plaintext_auth = yes\n"
            << "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
            << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=/nonexistent\n}\n"
            << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " << port_
            << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
            << "service anvil {\n  chroot =\n}\n";
        // -F keeps dovecot in the foreground, so the spawned process is the one the destructor
        // stops.
        return testkit::Process::spawn(
            {"/usr/sbin/dovecot", "-F", "-c", dir_.file("dovecot.conf")});
      }()) {
  // Ready only if the spawn gave a pid and the IMAP port accepts TCP on the fixture's address.
  ready_ = process_.pid() > 0 && testkit::waitForTcp(address_, port_);
}

ImapServer::~ImapServer() {
  process_.stop(SIGTERM);
}

// The process's own output comes first, then the contents of dovecot.log.
std::string ImapServer::log() const {
  std::ifstream in(dir_.file("dovecot.log"));
  std::stringstream s;
  s << in.rdbuf();
  return process_.output() + s.str();
}

std::string ImapServer::target() const {
  return support::IPAddr{address_}.str() + ":" + std::to_string(port_);
}

}  // namespace testing_support
