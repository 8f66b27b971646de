/*
 * Tests the systemd controller's install and removal loops against a stub systemctl and a
 * temporary provisioning root. The fixture writes unit files into the download dir, makes a config
 * of named services current, and runs one loop. Results are read from symlinks in the unit dir,
 * the stub's calls, captured logs and the deployed-service records in the store. Install links a
 * downloaded unit file, creates its WorkingDirectory where systemd needs it, then reloads, starts
 * and enables. Removal stops, unlinks and reloads for services no longer configured. Output
 * truncation in systemctl and the parsing rule of find_working_dir are tested directly.
 */
#include "controller/systemd/systemd_controller.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/systemd/systemctl.hpp"
#include "controller/systemd/working_dir.hpp"
#include "support/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/provision_env.hpp"
#include "support/stub_programs.hpp"

namespace brenvo_agent::controller::systemd {
namespace {

namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;
using log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

v1::SystemdService service(const std::string& name, const std::string& file_id) {
  v1::SystemdService out;
  out.set_name(name);
  out.set_service_file_id(file_id);
  return out;
}

class SystemdTest : public ::testing::Test {
 protected:
  // root is declared before env, so it exists when provision_env uses it. The runner pointer is
  // set in the body, after every member is built. The download dir is made here so unit_file can
  // write into it. The systemctl stub has no script, and the tests treat its calls as succeeding.
  SystemdTest() : env(test_support::provision_env(root)) {
    stubs.add("systemctl");
    env.runner = &runner;
    fs::create_directories(env.paths.download_dir);
  }
  void unit_file(const std::string& id, const std::string& text = "[Service]\nExecStart=/bin/true\n") {
    std::ofstream(env.paths.download_dir / id) << text;
  }
  void configure(const std::vector<v1::SystemdService>& services) {
    v1::Config config;
    config.set_id("c1");
    for (const auto& s : services) *config.add_systemd_services() = s;
    store.make_current(config);
  }
  void install() { run_install_services(env, store.db()); }
  void remove() { run_remove_dereferenced_services(env, store.db()); }
  // Dereferences the lookup result directly, so a failed lookup is not expected here.
  size_t recorded() { return store.db().find_deployed_services()->size(); }
  fs::path link(const std::string& name) { return env.paths.unit_dir / (name + ".service"); }

  test_support::TempDir root;
  platform::AgentEnv env;
  test_support::StubPrograms stubs;
  platform::SpawnRunner runner{stubs.search_path()};
  test_support::ConfigStore store;
};

TEST_F(SystemdTest, WithoutCurrentConfigBothLoopsStaySilent) {
  test_support::LogCapture logs;
  install();
  remove();
  EXPECT_THAT(stubs.calls(), IsEmpty());
  EXPECT_THAT(logs.records(), IsEmpty());
}

TEST_F(SystemdTest, InstallLinksMakesWorkingDirReloadsStartsEnablesAndRecordsOnce) {
  const auto work = root.path() / "srv/app";
  // CRLF line endings: the directory is still made, so the trailing carriage return does not reach
  // the path.
  unit_file("u1", "[Service]\r\nWorkingDirectory=" + work.string() + "\r\n");
  configure({service("app", "u1")});
  test_support::LogCapture logs;
  install();
  EXPECT_EQ(fs::read_symlink(link("app")), env.paths.download_dir / "u1");
  EXPECT_TRUE(fs::is_directory(work));
  // Reload comes before start so systemd sees the new link, and enable only after a successful
  // start.
  EXPECT_THAT(stubs.calls(), ElementsAre("systemctl [daemon-reload]", "systemctl [start] [app]", "systemctl [enable] [app]"));
  EXPECT_EQ(recorded(), 1u);
  EXPECT_TRUE(logs.contains(Level::Info, "Performed ln -s " + (env.paths.download_dir / "u1").string() + " " +
                                             link("app").string()));
  EXPECT_TRUE(logs.contains(Level::Info, "Performed systemctl start app"));
  install();  // the link exists: nothing more
  EXPECT_EQ(stubs.calls().size(), 3u);
}

// "WorkingDirectory=" with nothing after it names no directory: nothing to make
// and nothing to complain about.
TEST_F(SystemdTest, EmptyWorkingDirIsNoDirectoryToMake) {
  unit_file("u1", "[Service]\nWorkingDirectory=\nExecStart=/bin/true\n");
  configure({service("app", "u1")});
  test_support::LogCapture logs;
  install();
  EXPECT_FALSE(logs.contains(Level::Error, ""));  // no error line of any kind
  EXPECT_EQ(recorded(), 1u);
}

// Works in a fresh folder for the life of the object, so a path made relative
// to the working directory shows up there.
class InFreshFolder {
 public:
  // The old directory is read in the initializer, before the body changes to the fresh one; the
  // destructor restores it so later tests keep their folder.
  InFreshFolder() : before_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InFreshFolder() { fs::current_path(before_); }
  const fs::path& path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  fs::path before_;
};

// The value is read as systemd reads it: blanks around it do not count, a
// leading "-" means the service starts without the folder, and "~" or a
// relative path names no folder of the agent's. Only an absolute path is
// created; each other value is said once, at debug.
TEST_F(SystemdTest, WorkingDirIsCreatedOnlyForWhatSystemdTakesAsARequiredAbsolutePath) {
  const auto srv = root.path() / "srv";
  struct Case {
    std::string value;
    std::optional<fs::path> created;
  };
  // Covers surrounding blanks and a tab, a plain absolute path, the optional "-" prefix, "~", a
  // relative path and a "%h" specifier.
  const std::vector<Case> cases = {
      {" " + (srv / "spaced").string() + " \t", srv / "spaced"},
      {(srv / "plain").string(), srv / "plain"},
      {"-" + (srv / "optional").string(), std::nullopt},
      {"~", std::nullopt},
      {"relative/x", std::nullopt},
      {"%h/x", std::nullopt},
  };
  std::vector<v1::SystemdService> services;
  // One unit file and service per case, named app<i>, so each debug note can be matched to its
  // case.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto name = "app" + std::to_string(i);
    unit_file(name, "[Service]\nWorkingDirectory=" + cases[i].value + "\n");
    services.push_back(service(name, name));
  }
  configure(services);
  InFreshFolder cwd;
  test_support::LogCapture logs(Level::Debug);
  install();
  // A second pass must not repeat a note or make anything new.
  install();
  EXPECT_TRUE(fs::is_empty(cwd.path()));  // nothing made relative to the agent's folder
  EXPECT_FALSE(fs::exists(srv / "optional"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.created) {
      EXPECT_TRUE(fs::is_directory(*c.created)) << c.value;
    }
    size_t said = 0;
    for (const auto& m : logs.messages(Level::Debug)) {
      said += m.starts_with("Not creating working dir ") && m.find("app" + std::to_string(i)) != std::string::npos;
    }
    // Exactly one note for each value left uncreated, none for a created one.
    EXPECT_EQ(said, c.created ? 0u : 1u) << c.value;
  }
  // Every service is recorded, including those whose directory was not made.
  EXPECT_EQ(recorded(), cases.size());
  EXPECT_FALSE(logs.contains(Level::Error, ""));
}

TEST_F(SystemdTest, FailedStartStopsBeforeEnableAndIsNotRetriedWhileTheLinkExists) {
  // Fails only on start, with a message on stderr that must reach the error log.
  stubs.add("systemctl", "[ \"$1\" = start ] && { echo 'Job for app.service failed.' >&2; exit 1; }; exit 0");
  unit_file("u1");
  configure({service("app", "u1")});
  test_support::LogCapture logs;
  install();
  install();
  // No enable follows the failed start, and the second pass adds no calls because the link already
  // exists.
  EXPECT_THAT(stubs.calls(), ElementsAre("systemctl [daemon-reload]", "systemctl [start] [app]"));
  EXPECT_EQ(recorded(), 0u);
  EXPECT_TRUE(logs.contains(Level::Error, "Job for app.service failed."));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed performing systemctl start app (exit code 1)"));
}

// A chatty tool cannot flood the log: of each stream the first and last 64 KiB
// are logged (whole lines, each unchanged) with one line between them saying how
// much was left out; the outcome lines are as always.
TEST_F(SystemdTest, ChattyOutputIsLoggedByItsHeadAndTailOnly) {
  // stdout carries "out 1" to "out 40000", about 388,894 bytes. At 128 KiB logged, roughly 257,800
  // bytes are left out; stderr is the same size.
  stubs.add("systemctl", "seq -f 'out %g' 1 40000; seq -f 'err %g' 1 40000 >&2");
  std::string all;
  for (int i = 1; i <= 40000; ++i) all += "out " + std::to_string(i) + "\n";
  test_support::LogCapture logs(Level::Debug);
  ASSERT_TRUE(systemctl(runner, "daemon-reload").has_value());
  // stdout lines are logged at debug and stderr lines at error.
  for (const auto& [level, word] : {std::pair{Level::Debug, std::string("out")}, std::pair{Level::Error, std::string("err")}}) {
    size_t logged = 0;
    std::vector<std::string> left_out;
    std::vector<std::string> lines;
    for (const auto& m : logs.messages(level)) {
      if (m.starts_with(word + " ")) {
        lines.push_back(m);
        // The +1 counts the line feed each logged message lost.
        logged += m.size() + 1;
      } else if (m.find("bytes of output left out") != std::string::npos) {
        left_out.push_back(m);
      }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), word + " 1");
    EXPECT_EQ(lines.back(), word + " 40000");
    EXPECT_LE(logged, 2u * 64 * 1024);
    // Lines are at most ten bytes with their line feed, so head and tail may each fall short of 64
    // KiB by less than one line.
    EXPECT_GT(logged, 2u * 64 * 1024 - 2 * 16);  // whole lines up to the bound
    EXPECT_THAT(left_out, ElementsAre("[" + std::to_string(all.size() - logged) + " bytes of output left out]"));
  }
  EXPECT_TRUE(logs.contains(Level::Info, "Performed systemctl daemon-reload"));
}

// A failing enable still leaves the service recorded, unlike a failing start.
TEST_F(SystemdTest, FailedEnableIsRecordedAllTheSame) {
  stubs.add("systemctl", "[ \"$1\" = enable ] && exit 1; exit 0");
  unit_file("u1");
  configure({service("app", "u1")});
  install();
  EXPECT_EQ(recorded(), 1u);
}

TEST_F(SystemdTest, MissingUnitFileWaitsAndDanglingLinkFailsEveryTick) {
  configure({service("app", "u1")});
  test_support::LogCapture logs(Level::Debug);
  install();
  EXPECT_TRUE(logs.contains(Level::Debug, "Service file " + (env.paths.download_dir / "u1").string() +
                                              " not downloaded yet; cannot provision service yet"));
  // A dangling link already takes the link's path, so ln -s fails with EEXIST on every pass. There
  // are two failures across two installs, and systemctl is never called.
  fs::create_symlink(root.path() / "gone", link("app"));
  unit_file("u1");
  install();
  install();
  size_t failures = 0;
  for (const auto& r : logs.records()) failures += r.message.starts_with("Failed performing ln -s ");
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed performing ln -s " + (env.paths.download_dir / "u1").string() + " " +
                                              link("app").string() + ": File exists (os error 17)"));
  EXPECT_THAT(stubs.calls(), IsEmpty());
}

TEST_F(SystemdTest, RefusedNamesAndFileIdsAreNeverLinkedOrPassedOn) {
  unit_file("u1");
  std::ofstream(root.path() / "outside") << "[Service]\n";
  // Names with path parts or a leading dash, and file ids that leave the download dir, are each
  // refused on their own line.
  configure({service("../escape", "u1"), service("-H", "u1"), service("ok", "../../../../outside"),
             service("../../etc/x", "u1"), service("ok2", "../../etc/x")});
  test_support::LogCapture logs;
  install();
  EXPECT_THAT(stubs.calls(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(env.paths.unit_dir));
  // These paths are where the escaping names or ids would have landed.
  EXPECT_FALSE(fs::exists(root.path() / "lib/systemd/escape.service"));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning service: Refused service name \"../escape\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning service: Refused service name \"-H\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning service: Refused file id \"../../../../outside\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning service: Refused service name \"../../etc/x\""));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning service: Refused file id \"../../etc/x\""));
  EXPECT_FALSE(fs::exists(root.path() / "lib/etc"));
  EXPECT_FALSE(fs::exists(root.path() / "etc"));
}

TEST_F(SystemdTest, RemovalStopsUnlinksReloadsOnlyWhenUnlinkedAndDeletesTheRecord) {
  unit_file("u1");
  fs::create_symlink(env.paths.download_dir / "u1", link("old"));
  ASSERT_TRUE(store.db().store_deployed_service(service("old", "u1")).has_value());
  ASSERT_TRUE(store.db().store_deployed_service(service("vanished", "u2")).has_value());
  ASSERT_TRUE(store.db().store_deployed_service(service("kept", "u3")).has_value());
  // old has a link, vanished has none, and kept stays configured.
  configure({service("kept", "u3")});
  test_support::LogCapture logs;
  remove();
  // daemon-reload follows only the stop whose unlink succeeded; vanished is stopped, but its
  // missing link gives no reload, and kept is untouched.
  EXPECT_THAT(stubs.calls(), ElementsAre("systemctl [stop] [old]", "systemctl [daemon-reload]", "systemctl [stop] [vanished]"));
  EXPECT_FALSE(fs::is_symlink(link("old")));
  EXPECT_TRUE(fs::exists(env.paths.download_dir / "u1"));  // the link goes, never its target
  EXPECT_TRUE(logs.contains(Level::Error, "Failed removing systemd service file: No such file or directory (os error 2)"));
  ASSERT_EQ(recorded(), 1u);
  // Both dereferenced records are deleted, even the one whose unlink failed.
  EXPECT_EQ(store.db().find_deployed_services()->at(0).name(), "kept");
}

TEST(FindWorkingDir, FirstMatchingLineBetweenTheFirstTwoEqualSigns) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The key is matched from the start of a line by prefix and case-sensitively. A line without "="
  // is skipped, and so is a line that cannot be read. The value runs to the second "=" with its
  // leading blank kept; the controller trims it.
  const std::vector<Case> cases = {
      {"[Service]\nExecStart=/x\n", std::nullopt},
      {"WorkingDirectory=/srv/a=b\n", "/srv/a"},
      {"WorkingDirectory= /srv/b\n", " /srv/b"},
      {"WorkingDirectoryX=/srv/c\r\n", "/srv/c"},
      {"WorkingDirectory\nWorkingDirectory=/srv/d\n", "/srv/d"},
      {" WorkingDirectory=/srv/e\n", std::nullopt},
      {"WorkingDirectory=\xff\nWorkingDirectory=/srv/f", "/srv/f"},
      {"workingdirectory=/srv/g\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    std::ofstream(dir.path() / "unit") << c.text;
    EXPECT_EQ(find_working_dir(dir.path() / "unit"), c.expected) << c.text;
  }
  test_support::TempDir dir;
  // The path is a directory, not a file.
  EXPECT_EQ(find_working_dir(dir.path()), std::nullopt);  // a directory ends the scan
  EXPECT_EQ(find_working_dir(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace brenvo_agent::controller::systemd
