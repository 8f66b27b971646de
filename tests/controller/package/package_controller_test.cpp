/*
 * Tests the package controller's install pass against stub apt and apt-get scripts on a private
 * search path, with bundles written into a test config store. The fixture makes a config of
 * package dependencies current, runs one pass, and inspects the recorded stub calls and captured
 * log lines. Each package is first checked with apt list, and only one reported missing reaches
 * apt-get install. Refused names, unreadable listings, a missing tool and the line-feed rule of
 * is_package_installed are covered too.
 */
#include "controller/package/package_controller.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/stub_programs.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::package {
namespace {

namespace v1 = brenvo::agent::v1;
using log::Level;
using ::testing::ElementsAre;

class PackageTest : public ::testing::Test {
 protected:
  // apt-get prints the DEBIAN_FRONTEND it sees on stdout and an error on stderr, then exits 100,
  // so tests can check both the environment given and that both streams are logged.
  PackageTest() {
    // curl is installed; everything else only ever gets the header line.
    stubs.add("apt", "printf 'Listing... Done\\n'; [ \"$2\" = curl ] && printf 'curl/stable,now 7.88 arm64 [installed]\\n'; exit 0");
    stubs.add("apt-get", "echo \"frontend=$DEBIAN_FRONTEND\"; echo 'E: Unable to locate package' >&2; exit 100");
  }
  // Duplicates across bundles are kept as written; the second test relies on jq appearing twice.
  void configure(const std::vector<std::vector<std::string>>& bundles) {
    v1::Config config;
    config.set_id("c1");
    for (const auto& deps : bundles) {
      auto* bundle = config.add_bundles();
      for (const auto& d : deps) bundle->add_package_dependencies(d);
    }
    store.make_current(config);
  }
  void pass() { run_install_packages(store.db(), runner); }

  // Declared before runner, because runner is built from stubs.search_path() and members are
  // initialized in declaration order.
  test_support::StubPrograms stubs;
  platform::SpawnRunner runner{stubs.search_path()};
  test_support::ConfigStore store;
};

TEST_F(PackageTest, WithoutCurrentConfigNothingRuns) {
  test_support::LogCapture logs;
  pass();
  EXPECT_TRUE(stubs.calls().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(PackageTest, MissingPackagesAreInstalledOncePerMentionEvenWhenTheInstallerFails) {
  // curl is checked once and found installed; jq is mentioned twice, so it is checked and
  // installed twice, giving five calls in this order.
  configure({{"curl", "jq"}, {"jq"}});
  test_support::LogCapture logs(Level::Debug);
  pass();
  EXPECT_THAT(stubs.calls(), ElementsAre("apt [list] [curl] [--installed]", "apt [list] [jq] [--installed]",
                                         "apt-get [-y] [install] [jq]", "apt [list] [jq] [--installed]",
                                         "apt-get [-y] [install] [jq]"));
  EXPECT_TRUE(logs.contains(Level::Debug, "frontend=noninteractive"));
  EXPECT_TRUE(logs.contains(Level::Debug, "E: Unable to locate package"));
  EXPECT_TRUE(logs.contains(Level::Info, "Installed package jq"));
  EXPECT_TRUE(logs.contains(Level::Info, "Installed jq"));
  EXPECT_FALSE(logs.contains(Level::Info, "Installed package curl"));
}

// The hook is an apt option that would touch the planted file if it ever reached apt or apt-get.
TEST_F(PackageTest, NamesThatCouldBeOptionsOrPathsAreNeverPassedOn) {
  test_support::TempDir dir;
  const auto planted = dir.path() / "planted";
  const auto hook = "-oDPkg::Pre-Invoke::=touch " + planted.string();
  configure({{"", "-o", "--reinstall", "../x", "a/b", ".", std::string("x\ny"), hook}});
  test_support::LogCapture logs;
  pass();
  // No stub call at all: refusal happens before even apt list runs.
  EXPECT_TRUE(stubs.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(planted));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed checking whether package is installed: Refused package name \"" + hook + "\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed checking whether package is installed: Refused package name \"-o\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed checking whether package is installed: Refused package name \"\""));
}

TEST_F(PackageTest, UnreadableListingOrMissingToolSkipsThePackage) {
  configure({{"jq"}});
  // Replaces apt with a stub whose output the controller cannot read as text.
  stubs.add("apt", "printf 'Listing\\377\\n\\n\\n'");
  test_support::LogCapture logs;
  pass();
  EXPECT_TRUE(logs.contains(Level::Error, "Failed checking whether package is installed: invalid utf-8 sequence"));

  // A search path with no programs in it, so spawning apt fails with the OS error for a missing
  // file.
  platform::SpawnRunner nowhere("/nonexistent-dir");
  test_support::LogCapture later;
  run_install_packages(store.db(), nowhere);
  EXPECT_TRUE(later.contains(Level::Error, "Failed checking whether package is installed: No such file or directory (os error 2)"));
  // Only the first pass reached a stub.
  EXPECT_THAT(stubs.calls(), ElementsAre("apt [list] [jq] [--installed]"));
}

TEST(PackageInstalled, MoreThanOneLineFeedMeansInstalled) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"Listing...\\n", false}, {"Listing...\\nx/stable [installed]\\n", true}, {"a\\nb\\nc", true}};
  for (const auto& [output, expected] : cases) {
    // Each case gets its own stub set, so an earlier apt script cannot leak into the next.
    test_support::StubPrograms stubs;
    stubs.add("apt", "printf '" + output + "'");
    platform::SpawnRunner runner(stubs.search_path());
    EXPECT_EQ(is_package_installed(runner, "x"), expected) << output;
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::package
