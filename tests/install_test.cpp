// `cmake --install` of this build tree into a temporary prefix, as a user
// or packager runs it: programs, man pages, completion, unit and docs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/option_table.hpp"
#include "service/environment.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string manPage(const std::string& path) {
  auto r = testkit::run({"man", "-l", path},
                        {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
  EXPECT_EQ(r.exitStatus, 0) << path << r.err;
  EXPECT_EQ(r.err, "") << path;
  return r.out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testkit::run({"cmake", "--install", SONDE_BIN_DIR, "--prefix", prefix()}, {},
                          std::chrono::seconds(120));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  }
  std::string prefix() const { return dir.path(); }
  testkit::TempDir dir;
};

TEST_F(Install, EveryPieceLandsUnderThePrefix) {
  for (const char* file :
       {"bin/sonde", "bin/sonded", "share/man/man1/sonde.1", "share/man/man8/sonded.8",
        "share/bash-completion/completions/sonde", "share/doc/sonde/README.md",
        "share/doc/sonde/operating.md", "share/doc/sonde/nats.md", "share/doc/sonde/protocol.md",
        "share/doc/sonde/prometheus.md", "share/doc/sonde/examples/nats-server.conf",
        "share/doc/sonde/examples/modules.yml", "share/doc/sonde/examples/sonded.env",
        "share/doc/sonde/examples/share-socket.conf",
        "share/doc/sonde/examples/nats-credentials.conf",
        "share/doc/sonde/examples/user/sonded.service"})
    EXPECT_TRUE(std::filesystem::exists(prefix() + "/" + file)) << file;
  // Not a system prefix: the system manager would never look there.
  EXPECT_FALSE(std::filesystem::exists(prefix() + "/lib/systemd")) << prefix();
  for (const char* program : {"sonde", "sonded"}) {
    auto r = testkit::run({prefix() + "/bin/" + program, "--version"});
    EXPECT_EQ(r.exitStatus, 0) << program;
    EXPECT_EQ(r.out.rfind(std::string(program) + " ", 0), 0u) << r.out;
  }
}

// Under a prefix of one's own (e.g. ~/.local) the unit to use is the user
// unit: it names the installed programs, and hides no home directory from
// a program installed in one.
TEST_F(Install, UserUnitRunsTheInstalledService) {
  const std::string unit = slurp(prefix() + "/share/doc/sonde/examples/user/sonded.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix() + "/bin/sonded\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("file:" + prefix() + "/share/doc/sonde/operating.md"), std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("/usr/local"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("\nProtectHome="), std::string::npos) << unit;
}

// A system prefix gets both units where the system manager looks for them,
// naming the programs and docs installed there (staged under DESTDIR, as a
// package build does).
TEST(InstallSystem, UnitsLandWhereSystemdLooks) {
  struct Case {
    const char* prefix;
    const char* unitDir;
    const char* sonded;
    const char* docs;
  } cases[] = {
      {"/usr", "/usr/lib/systemd/system", "/usr/bin/sonded", "/usr/share/doc/sonde"},
      {"/usr/local/", "/usr/local/lib/systemd/system", "/usr/local/bin/sonded",
       "/usr/local/share/doc/sonde"},
      {"/", "/lib/systemd/system", "/bin/sonded", "/share/doc/sonde"},
  };
  for (const Case& c : cases) {
    testkit::TempDir stage;
    auto r = testkit::run({"cmake", "--install", SONDE_BIN_DIR, "--prefix", c.prefix},
                          {{"DESTDIR", stage.path()}}, std::chrono::seconds(120));
    ASSERT_EQ(r.exitStatus, 0) << c.prefix << ": " << r.out << r.err;
    for (const char* name : {"sonded.service", "sonded@.service"}) {
      const std::string unit = slurp(stage.path() + c.unitDir + "/" + name);
      EXPECT_NE(unit.find(std::string("\nExecStart=") + c.sonded + "\n"), std::string::npos)
          << c.prefix << " " << name << ": " << unit;
      EXPECT_NE(unit.find(std::string("file:") + c.docs + "/operating.md"), std::string::npos)
          << c.prefix << " " << name << ": " << unit;
    }
    EXPECT_TRUE(std::filesystem::exists(stage.path() + c.sonded)) << c.prefix;
  }
}

TEST_F(Install, ManPagesRead) {
  struct Case {
    const char* page;
    const char* shown;
  } cases[] = {{"share/man/man1/sonde.1", "--timeout"}, {"share/man/man8/sonded.8", "SONDE_BUS"}};
  for (const auto& c : cases) {
    const std::string page = manPage(prefix() + "/" + c.page);
    EXPECT_NE(page.find(c.shown), std::string::npos) << page;
    for (const char* mark : {"@VERSION@", "@OPTIONS@"})
      EXPECT_EQ(page.find(mark), std::string::npos) << page;
  }
}

// Every option of the table, as a person reads it, and escapes as typed.
TEST_F(Install, ClientPageShowsEveryOption) {
  const std::string page = manPage(prefix() + "/share/man/man1/sonde.1");
  for (const cli::OptionDef& o : cli::optionTable())
    EXPECT_NE(page.find("       " + cli::optionLabel(o)), std::string::npos)
        << cli::optionLabel(o) << "\n"
        << page;
  EXPECT_NE(page.find("C escapes (\\r \\n \\t \\\\ \\0 \\xHH)"), std::string::npos) << page;
  EXPECT_EQ(page.find("\\\\r"), std::string::npos) << page;
}

// Each program's page names, in its ENVIRONMENT section, every variable the
// program reads.
TEST_F(Install, ManPagesNameEveryVariable) {
  struct Case {
    const char* page;
    unsigned reader;
  } cases[] = {{"share/man/man8/sonded.8", kReadBySonded},
               {"share/man/man1/sonde.1", kReadBySonde}};
  for (const auto& c : cases) {
    const std::string page = manPage(prefix() + "/" + c.page);
    const size_t from = page.find("\nENVIRONMENT\n");
    ASSERT_NE(from, std::string::npos) << page;
    const size_t to = page.find("\nSEE ALSO\n", from);
    const std::string section = page.substr(from, to - from);
    for (const EnvironmentVariable& v : environmentVariables()) {
      if (v.readers & c.reader) {
        // A tag line of its own.
        EXPECT_NE(section.find("\n       " + std::string(v.name) + "\n"), std::string::npos)
            << c.page << ": " << v.name << "\n"
            << section;
      }
    }
  }
}

// Each name of each option is offered after each command that takes it,
// and only there; with no command yet, only the options of every command.
TEST_F(Install, BashCompletesEveryOptionOfTheTable) {
  struct Case {
    std::string words, name;
    bool offered;
  };
  std::vector<Case> cases;
  std::vector<const cli::CommandDef*> commands = {nullptr};
  for (const cli::CommandDef& c : cli::commandTable()) commands.push_back(&c);
  for (const cli::CommandDef* c : commands)
    for (const cli::OptionDef& o : cli::optionTable())
      for (const std::string& name : cli::optionNames(o)) {
        const bool offered = o.commands == 0 || (c && (o.commands & c->bit));
        cases.push_back(
            {std::string("sonde -j ") + (c ? c->name : "") + " x " + name, name, offered});
      }
  std::string script = "source '" + prefix() + "/share/bash-completion/completions/sonde'\n";
  for (const Case& c : cases)
    script +=
        "COMP_WORDS=(" + c.words +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _sonde; printf '%s\\n' \"${COMPREPLY[*]}\"\n";
  auto r = testkit::run({"bash", "-c", script});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::istringstream out(r.out);
  for (const Case& c : cases) {
    std::string line;
    std::getline(out, line);
    const bool offered = (" " + line + " ").find(" " + c.name + " ") != std::string::npos;
    EXPECT_EQ(offered, c.offered) << c.words << " -> " << line;
  }
}

TEST_F(Install, BashCompletesCommandsAndOptions) {
  struct Case {
    const char* words;
    const char* offered;
  } cases[] = {
      {"sonde net", "netbios"},
      {"sonde -j ca", "call"},
      {"sonde tcp 127.0.0.1:80 --exp", "--expect1 --expect2 --expect3"},
      {"sonde netbios 127.0.0.1 --ti", "--timeout"},
      {"sonde tcp web.example:22 -6", "-6"},
      {"sonde tcp --fi", "--file"},
  };
  for (const auto& c : cases) {
    const std::string script = "source '" + prefix() +
                               "/share/bash-completion/completions/sonde'; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _sonde; "
                               "echo \"${COMPREPLY[*]}\"";
    auto r = testkit::run({"bash", "-c", script});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.offered) + "\n") << c.words;
  }
}

}  // namespace
