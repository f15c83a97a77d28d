// A flood of junk datagrams at sonded's NetBIOS socket, with nobody reading
// its standard output, must neither stall the service nor fill the output:
// lines a sender can cause are limited per kind and counted, and writing
// them never blocks the loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/process.hpp"
#include "testkit/proc.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

using testing_support::program;
using testkit::udpPortOf;

TEST(DiagFlood, JunkDatagramsWithAStalledOutputNeitherStallTheServiceNorFloodTheOutput) {
  testkit::TempDir dir;
  const std::string sock = dir.file("sonde.sock");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // sonded's standard output is a pipe nobody reads until the end.
  testkit::Process service = testkit::Process::fork([&] {
    dup2(out[1], STDOUT_FILENO);
    return testkit::exec({program("sonded")},
                         {{"SONDE_BUS", "unix:" + sock}, {"SONDE_NAME", "flooded"}});
  });
  close(out[1]);
  ASSERT_TRUE(testkit::waitForUnixSocket(sock)) << service.output();
  const uint16_t port = udpPortOf(service.pid());
  ASSERT_NE(port, 0);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kJunk = 10000;
  for (int i = 0; i < kJunk; ++i) {
    // Paced a little, so the service's receive buffer does not drop them.
    if (i % 500 == 499) usleep(5000);
    ASSERT_EQ(sendto(fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  }
  close(fd);

  // Still answering, though nothing it wrote has been read.
  const testkit::RunResult r =
      testkit::run({program("sonde"), "--bus", "unix:" + sock, "call", "0xff0007=99"}, {},
                   std::chrono::seconds(20));
  EXPECT_EQ(r.out, "error code=0xff0001 text=\"unknown command\" 37=\"flooded\"\n") << r.err;
  // Then a second passes, for the count of what was held back.
  usleep(1200 * 1000);
  EXPECT_EQ(service.stop(SIGTERM), 0);

  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  size_t lines = 0, junkLines = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = text.find("NETBIOS: too small\n", at)) != std::string::npos; ++at)
    ++junkLines;
  EXPECT_GE(junkLines, 1u);
  EXPECT_LT(lines, 100u) << text.substr(0, 2000);
  EXPECT_NE(text.find("NETBIOS: "), std::string::npos);
  EXPECT_NE(text.find(" similar lines suppressed\n"), std::string::npos) << text.substr(0, 2000);
}

}  // namespace
