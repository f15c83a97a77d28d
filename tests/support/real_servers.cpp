/*
 * Starts a real SMTP, HTTP or SSH server for one fixture, on a loopback address unique to that
 * fixture and a fixed port for each kind. The helper for each kind writes its configuration into
 * the fixture's temporary directory and returns the command line that the constructor spawns. The
 * fixture is ready once that port accepts TCP. The destructor stops the process with SIGTERM, and
 * log() joins the captured output with any log files the server kept in the directory.
 */
#include "support/real_servers.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/ip_addr.hpp"
#include "support/loopback.hpp"
#include "testkit/wait.hpp"

namespace testing_support {

namespace {

// exim4 as a plain SMTP listener: no routers or transports, every recipient
// refused, so nothing it is sent goes anywhere. -C names our configuration;
// the caller being root keeps exim from refusing it.
std::vector<std::string> smtp(const testkit::TempDir& dir, const std::string& address,
                              uint16_t port) {
  ::mkdir(dir.file("spool").c_str(), 0700);
  // The spool, both logs and the pid file all point into the temporary directory, so the server
  // writes nothing outside it.
  std::ofstream(dir.file("exim.conf")) << "primary_hostname = sonde.test\n"
                                       << "local_interfaces = " << address << "\n"
                                       << "daemon_smtp_ports = " << port << "\n"
                                       << "spool_directory = " << dir.file("spool") << "\n"
                                       << "log_file_path = " << dir.file("exim-%slog") << "\n"
                                       << "pid_file_path = " << dir.file("exim.pid") << "\n"
                                       << "keep_environment =\n"
                                       << "tls_advertise_hosts =\n"
                                       << "exim_user = root\nexim_group = root\nnever_users =\n"
                                       << "acl_smtp_rcpt = refuse\n"
                                       << "begin acl\nrefuse:\n  deny\n"
                                       << "begin routers\nbegin transports\n";
  // -bdf runs the daemon in the foreground, so the spawned process is the listener that SIGTERM
  // later stops.
  return {"/usr/sbin/exim4", "-C", dir.file("exim.conf"), "-bdf"};
}

std::vector<std::string> http(const testkit::TempDir& dir, const std::string& address,
                              uint16_t port) {
  // The pid file, error log and every temp path are placed under this directory, and daemon off
  // keeps the server as the spawned process itself.
  const std::string d = dir.path();
  std::ofstream(dir.file("nginx.conf"))
      << "daemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/nginx-error.log;\n"
      << "events {}\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  server {\n    listen " << address << ":" << port << ";\n"
      << "    location / { return 200 \"sonde\\n\"; }\n  }\n}\n";
  // -p sets the prefix to the directory, and -e sends early errors to the same file that log()
  // reads.
  return {"/usr/sbin/nginx",          "-p", d, "-c", dir.file("nginx.conf"), "-e",
          dir.file("nginx-error.log")};
}

std::vector<std::string> ssh(const testkit::TempDir& dir, const std::string& address,
                             uint16_t port) {
  // sshd refuses to start without its privilege separation directory, which
  // the package's service would create.
  ::mkdir("/run/sshd", 0755);
  // Each fixture gets a fresh host key with an empty passphrase, written into its own directory.
  testkit::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("host_key")});
  std::ofstream(dir.file("sshd_config"))
      << "ListenAddress " << address << ":" << port << "\nHostKey " << dir.file("host_key")
      << "\nPidFile " << dir.file("sshd.pid") << "\nUsePAM no\n";
  // -D keeps sshd in the foreground and -e sends its log to stderr, where the captured output
  // picks it up.
  return {"/usr/sbin/sshd", "-D", "-e", "-f", dir.file("sshd_config")};
}

}  // namespace

// Members start in declaration order, so dir_, address_ and port_ are all set before the lambda
// below uses them to spawn the process.
RealServer::RealServer(Kind kind)
    : address_(uniqueLoopback()),
      port_(kind == Kind::Smtp   ? 2525
            : kind == Kind::Http ? 8080
                                 : 2222),
      process_([&] {
        const std::string a = support::IPAddr{address_}.str();
        return testkit::Process::spawn(kind == Kind::Smtp   ? smtp(dir_, a, port_)
                                       : kind == Kind::Http ? http(dir_, a, port_)
                                                            : ssh(dir_, a, port_));
      }()) {
  // A failed spawn skips the TCP wait and leaves ready_ false.
  ready_ = process_.pid() > 0 && testkit::waitForTcp(address_, port_);
}

RealServer::~RealServer() {
  process_.stop(SIGTERM);
}

std::string RealServer::log() const {
  std::string out = process_.output();
  // The same file names are read whatever the kind, so an SSH fixture adds only files it never
  // writes.
  for (const char* own : {"exim-mainlog", "exim-paniclog", "nginx-error.log"})
    out += testkit::fileContents(dir_.file(own));
  return out;
}

std::string RealServer::target() const {
  return support::IPAddr{address_}.str() + ":" + std::to_string(port_);
}

}  // namespace testing_support
