// The hosts file as the name resolver reads it: parsed once, looked at again
// no more than once a second, and read again only when it changed.
#include "net/hosts_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "testkit/temp_dir.hpp"

namespace {

TEST(HostsTable, FirstAddressOfEachFamilyPerName) {
  testkit::TempDir dir("sonde-hosts");
  std::ofstream(dir.file("hosts")) << "# a comment line\n"
                                      "127.0.0.1\tlocalhost\n"
                                      "10.0.0.5  Db.Example db   # trailing comment\n"
                                      "10.0.0.6 db.example\n"
                                      "fd00::5 db.example six.example\n"
                                      "not-an-address ghost.example\n"
                                      "10.0.0.7\n"
                                      "   \n"
                                      "10.0.0.8 last.example";
  net::HostsTable hosts(dir.file("hosts"));
  const struct {
    const char* name;
    const char* v4;  // null: none
    const char* v6;
  } cases[] = {
      {"localhost", "127.0.0.1", nullptr}, {"db.example", "10.0.0.5", "fd00::5"},
      {"DB", "10.0.0.5", nullptr},         {"db.example.", "10.0.0.5", "fd00::5"},
      {"six.example", nullptr, "fd00::5"}, {"last.example", "10.0.0.8", nullptr},
  };
  for (const auto& c : cases) {
    const net::HostsTable::Entry* e = hosts.find(c.name, 0);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->v4 ? e->v4->str() : "", c.v4 ? c.v4 : "") << c.name;
    EXPECT_EQ(e->v6 ? e->v6->str() : "", c.v6 ? c.v6 : "") << c.name;
  }
  for (const char* absent : {"ghost.example", "not-an-address", "example", "", "."})
    EXPECT_EQ(hosts.find(absent, 0), nullptr) << absent;
  EXPECT_EQ(hosts.loads(), 1u);
}

// Read at the first lookup; looked at again a second later, and read again
// only when it changed; a file that is gone answers nothing.
TEST(HostsTable, ReadAgainOnlyWhenChangedAndAtMostOnceASecond) {
  testkit::TempDir dir("sonde-hosts");
  const std::string path = dir.file("hosts");
  std::ofstream(path) << "10.0.0.1 a.example\n";
  net::HostsTable hosts(path);
  EXPECT_NE(hosts.find("a.example", 1000), nullptr);
  std::ofstream(path) << "10.0.0.22 b.example\n";
  // Within the second the table is trusted as it is.
  EXPECT_NE(hosts.find("a.example", 1999), nullptr);
  EXPECT_EQ(hosts.find("b.example", 1999), nullptr);
  EXPECT_EQ(hosts.loads(), 1u);
  EXPECT_NE(hosts.find("b.example", 2000), nullptr);
  EXPECT_EQ(hosts.find("a.example", 2000), nullptr);
  EXPECT_EQ(hosts.loads(), 2u);
  // Unchanged: looked at, not read.
  EXPECT_NE(hosts.find("b.example", 5000), nullptr);
  EXPECT_EQ(hosts.loads(), 2u);
  std::remove(path.c_str());
  EXPECT_EQ(hosts.find("b.example", 6000), nullptr);
}

}  // namespace
