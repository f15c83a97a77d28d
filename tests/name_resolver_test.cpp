// The name resolver on the loop: an answer known at once (an address given
// as a name, a name of the hosts file) still reaches its caller from the
// loop, never inside resolve, and a caller may destroy the resolver from its
// own callback. Under ASan a callback run on a resolver that is gone fails
// the case.
#include "net/name_resolver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/loop_check.hpp"

using net::Family;
using net::NameResolver;
using namespace std::chrono_literals;

namespace {

struct KnownAtOnce {
  const char* name;
  Family family;
  std::string v4, v6;  // the address expected, as text
};

const KnownAtOnce kKnownAtOnce[] = {
    {"127.0.0.1", Family::Ipv4First, "127.0.0.1", ""},
    {"::1", Family::Ipv6First, "", "::1"},
    {"::1", Family::Ipv6Only, "", "::1"},
    {"127.0.0.1", Family::Ipv4Only, "127.0.0.1", ""},
};

TEST(NameResolver, AnAnswerKnownAtOnceComesFromTheLoop) {
  mbus::ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  NameResolver resolver(loop);
  ASSERT_EQ(resolver.initError(), "");
  for (const KnownAtOnce& c : kKnownAtOnce) {
    SCOPED_TRACE(c.name);
    std::vector<NameResolver::Answer> answers;
    resolver.resolve(c.name, c.family,
                     [&](const NameResolver::Answer& a) { answers.push_back(a); });
    EXPECT_TRUE(answers.empty());  // not inside resolve
    EXPECT_EQ(resolver.pending(), 1u);
    ASSERT_TRUE(testing_support::runUntil(
        loop, [&] { return !answers.empty(); }, 5s));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(answers[0].v4 ? answers[0].v4->str() : "", c.v4);
    EXPECT_EQ(answers[0].v6 ? answers[0].v6->str() : "", c.v6);
    EXPECT_EQ(resolver.pending(), 0u);
  }
}

// A name of the hosts file never costs a query, and is still told from the
// loop.
TEST(NameResolver, AHostsFileAnswerComesFromTheLoop) {
  mbus::ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  NameResolver resolver(loop);
  const auto known = resolver.fromHosts("localhost", Family::Ipv4Only);
  if (!known || !known->v4) GTEST_SKIP() << "no IPv4 localhost in /etc/hosts";
  std::vector<NameResolver::Answer> answers;
  resolver.resolve("localhost", Family::Ipv4Only,
                   [&](const NameResolver::Answer& a) { answers.push_back(a); });
  EXPECT_TRUE(answers.empty());  // not inside resolve
  loop.runOnce(0);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].v4);
  EXPECT_EQ(answers[0].v4->str(), known->v4->str());
}

TEST(NameResolver, MayBeDestroyedFromItsOwnCallback) {
  mbus::ThinRunner loop;
  testing_support::LoopEndsEmpty ends{loop};
  auto resolver = std::make_unique<NameResolver>(loop);
  std::vector<std::string> answered;
  // Both answers are ready in the same pass; the first told destroys the
  // resolver.
  for (const char* name : {"127.0.0.1", "127.0.0.2"})
    resolver->resolve(name, Family::Ipv4First, [&, name](const NameResolver::Answer&) {
      answered.push_back(name);
      resolver.reset();
    });
  ASSERT_TRUE(testing_support::runUntil(
      loop, [&] { return !answered.empty(); }, 5s));
  testing_support::runUntil(
      loop, [] { return false; }, 50ms);
  EXPECT_FALSE(resolver);
  // The other answer went with the resolver.
  EXPECT_EQ(answered.size(), 1u);
}

}  // namespace
