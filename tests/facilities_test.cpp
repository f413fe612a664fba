// Every package registers its logging facility when the program starts, so the debug switches,
// the help text and the REST debug endpoints list them all before any package has run, and a
// switch from VUVOZAR is set once, at start, never reset at a package's first use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "logger/logger.h"

extern char** environ;

namespace qm {
namespace {

// The facilities of the packages built so far, as the program must list them.
const std::map<std::string, std::string> kFacilities = {
    {"beacon", "Multicast and broadcast discovery"},
    {"config", "Configuration loading and saving"},
    {"connections", "Connection handling"},
    {"db", "The database layer"},
    {"dialer", "Dialing connections"},
    {"discover", "Remote device discovery"},
    {"events", "Event generation and logging"},
    {"model", "The root hub"},
    {"nat", "NAT discovery and port mapping"},
    {"pmp", "NAT-PMP discovery and port mapping"},
    {"protocol", "The BEP protocol"},
    {"scanner", "File change detection and hashing"},
    {"sha256", "SHA256 hashing package"},
    {"stats", "Persistent device and folder statistics"},
    {"sync", "Mutexes"},
    {"upgrade", "Binary upgrades"},
    {"upnp", "UPnP discovery and port mapping"},
    {"versioner", "File versioning"},
};

// Nothing but the logger has been called in this process: what is listed was registered when
// the program started.
TEST(Facilities, ListedAtStart) {
  auto listed = logger::DefaultLogger().Facilities();
  for (const auto& [name, description] : kFacilities) {
    auto it = listed.find(name);
    if (it == listed.end()) {
      ADD_FAILURE() << "facility " << name << " is not registered at start";
      continue;
    }
    EXPECT_EQ(it->second, description) << name;
  }
  EXPECT_FALSE(listed.contains("relay")) << "the relay facility has no description to list";
}

// Run in a child started with VUVOZAR set: the switches it names are on from the start.
TEST(Facilities, SwitchesFromTheEnvironmentAtStart) {
  if (std::getenv("QM_FACILITIES_CHILD") != nullptr) {
    const auto& l = logger::DefaultLogger();
    EXPECT_TRUE(l.ShouldDebug("db"));
    EXPECT_TRUE(l.ShouldDebug("versioner"));
    EXPECT_TRUE(l.ShouldDebug("upgrade"));
    EXPECT_TRUE(l.ShouldDebug("relay"));
    EXPECT_FALSE(l.ShouldDebug("stats"));
    EXPECT_FALSE(l.ShouldDebug("sha256")) << "sha256 starts off whatever the environment says";
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string v = *e;
    if (!v.starts_with("VUVOZAR=")) env.push_back(v);
  }
  env.push_back("VUVOZAR=db,versioner,sha256,upgrade,relay");
  env.push_back("QM_FACILITIES_CHILD=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=Facilities.SwitchesFromTheEnvironmentAtStart";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

}  // namespace
}  // namespace qm
