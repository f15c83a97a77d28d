// Diagnostic lines never block the loop and a remote sender cannot flood
// them: a stalled reader fills a bounded buffer, the overflow is counted and
// reported once output drains, and lines a sender can cause are rate-limited
// per kind with a count of the suppressed ones.
#include "mbus/diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "mbus/diag_writer.hpp"
#include "mbus/thin_runner.hpp"
#include "support/cout_capture.hpp"

namespace {

using mbus::DiagWriter;
using mbus::ThinRunner;

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // Everything the pipe holds now.
  std::string drain() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = recvAvailable(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
  ssize_t recvAvailable(char* buf, size_t n) {
    const int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    const ssize_t got = read(fds[0], buf, n);
    fcntl(fds[0], F_SETFL, flags);
    return got;
  }
  int fds[2];
};

TEST(DiagWriter, StalledReaderNeverBlocksAndTheOverflowIsReportedOnceDrained) {
  ThinRunner loop;
  Pipe pipe;
  const std::string line(99, 'x');  // 100 bytes with its end
  constexpr int kLines = 20000;     // 2 MB: a full pipe, then a full buffer
  std::string all;
  {
    DiagWriter writer(loop, pipe.fds[1]);
    // The pipe's own open file stays blocking for everyone else.
    EXPECT_EQ(fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK, 0);
    for (int i = 0; i < kLines; ++i) mbus::diagLine(line);  // a blocking write would hang here
    EXPECT_LE(writer.buffered(), DiagWriter::kMaxBuffered);
    const uint64_t dropped = writer.dropped();
    EXPECT_GT(dropped, 0u);
    // The reader wakes up: everything kept comes out, then the count.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((writer.buffered() > 0 || writer.dropped() > 0) &&
           std::chrono::steady_clock::now() < end) {
      all += pipe.drain();
      loop.runOnce(10);
    }
    all += pipe.drain();
    ASSERT_EQ(writer.buffered(), 0u);
    const std::string note =
        "diagnostics: " + std::to_string(dropped) + " lines dropped while output was blocked\n";
    ASSERT_GE(all.size(), note.size());
    EXPECT_EQ(all.substr(all.size() - note.size()), note);
    const size_t kept = (all.size() - note.size()) / 100;
    EXPECT_EQ(kept + dropped, size_t(kLines));
    EXPECT_EQ(all.size() - note.size(), kept * 100);  // whole lines only
  }
}

TEST(DiagWriter, ReaderGoneEndsOutputQuietly) {
  ThinRunner loop;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  {
    DiagWriter writer(loop, fds[1]);
    for (int i = 0; i < 100; ++i) mbus::diagLine("into nowhere");
    loop.runOnce(0);
    EXPECT_EQ(writer.buffered(), 0u);
    EXPECT_EQ(loop.registeredCount(), 0u);
  }
  close(fds[1]);
}

TEST(RemoteDiag, BurstThenRateThenOneCountingLine) {
  ThinRunner loop;
  mbus::ManualClock clock;
  loop.setClock(&clock);
  // The limits run on this loop's clock; its timer writes the count.
  mbus::setDiagLoop(&loop);
  testing_support::CoutCapture out;
  const uint64_t before = mbus::suppressedDiagLines();
  for (int i = 0; i < 1000; ++i) mbus::remoteDiag("JUNK") << "JUNK: line " << i;
  // Another kind has its own budget.
  mbus::remoteDiag("OTHER") << "OTHER: line";
  EXPECT_EQ(mbus::suppressedDiagLines() - before, 1000u - mbus::kDiagBurst);
  // A second later: the count, once; and room for new lines again.
  for (int i = 0; i < 10 && out.text().find("suppressed") == std::string::npos; ++i) loop.runOnce();
  const std::string text = out.text();
  EXPECT_NE(text.find("JUNK: line 19\n"), std::string::npos);
  EXPECT_EQ(text.find("JUNK: line 20\n"), std::string::npos);
  EXPECT_NE(text.find("OTHER: line\n"), std::string::npos);
  EXPECT_NE(text.find("JUNK: 980 similar lines suppressed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("OTHER: 0"), std::string::npos);
  out.clear();
  mbus::remoteDiag("JUNK") << "JUNK: again";
  EXPECT_EQ(out.text(), "JUNK: again\n");
  loop.setClock(nullptr);
}

}  // namespace
