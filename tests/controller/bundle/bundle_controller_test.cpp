#include "controller/bundle/bundle_controller.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/bundle/command_text.hpp"
#include "controller/bundle/deploys_under_way.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/file_deploy.hpp"
#include "controller/bundle/stage.hpp"
#include "controller/bundle/staged_unpack.hpp"
#include "configdb/raw_store.hpp"
#include "support/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/one_pass_clock.hpp"
#include "support/private_mount.hpp"
#include "support/provision_env.hpp"
#include "support/read_file.hpp"
#include "support/recording_threads.hpp"
#include "support/skip.hpp"
#include "support/stub_programs.hpp"
#include "util/debug_text.hpp"
#include "util/partial_leftovers.hpp"
#include "util/private_name.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;
using log::Level;

std::string fmt_octal(size_t value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + value % 8));
    value /= 8;
  } while (value != 0);
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

void set_modified_hours_ago(const fs::path& path, int hours) {
  const auto at = std::chrono::system_clock::now() - std::chrono::hours(hours);
  const timespec stamp{std::chrono::system_clock::to_time_t(at), 0};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

v1::FileDeploy plain(const fs::path& dest, uint32_t size, uint32_t mode = 0640) {
  v1::FileDeploy deploy;
  deploy.set_dest_path(dest.string());
  deploy.set_size(size);
  deploy.set_unix_file_mode(mode);
  return deploy;
}

v1::FileDeploy archive(const fs::path& dest, std::vector<std::string> exclude = {}) {
  v1::FileDeploy deploy;
  deploy.set_dest_path(dest.string());
  deploy.set_unarchive(true);
  deploy.set_size(1);  // never a directory's size: unpacked at every tick
  for (auto& e : exclude) deploy.add_exclude_dirs(e);
  return deploy;
}

// One member of a hand-made ustar archive: no tool of ours would write the
// names an attacker can.
struct Member {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' directory
  std::string link;
  std::string contents;
};

std::string octal(size_t value, size_t width) {
  std::string out = fmt_octal(value);
  return std::string(width - 1 - out.size(), '0') + out + '\0';
}

std::string ustar(const std::vector<Member>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string header(512, '\0');
    EXPECT_LT(m.name.size(), 100u) << m.name;
    EXPECT_LT(m.link.size(), 100u) << m.link;
    header.replace(0, m.name.size(), m.name);
    header.replace(100, 8, octal(m.type == '5' ? 0755 : 0644, 8));
    header.replace(108, 8, octal(0, 8));
    header.replace(116, 8, octal(0, 8));
    header.replace(124, 12, octal(m.contents.size(), 12));
    header.replace(136, 12, octal(0, 12));
    header[156] = m.type;
    header.replace(157, m.link.size(), m.link);
    header.replace(257, 8, std::string("ustar\0" "00", 8));
    header.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    header.replace(148, 8, octal(sum, 7) + ' ');
    out += header + m.contents + std::string((512 - m.contents.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

// Runs children for real; as the first one that runs in a folder (tar, in an
// unpack) starts, it calls `meanwhile` first.
class RunnerWithMeanwhile : public platform::ProcessRunner {
 public:
  RunnerWithMeanwhile(platform::ProcessRunner& real, std::function<void()> meanwhile)
      : real_(real), meanwhile_(std::move(meanwhile)) {}
  std::expected<platform::ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                           const std::vector<std::string>& extra_env) override {
    return real_.run(argv, extra_env);
  }
  std::expected<platform::ProcessOutput, util::IoError> run_in(int dir_fd, const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& extra_env) override {
    if (auto meanwhile = std::exchange(meanwhile_, nullptr)) meanwhile();
    return real_.run_in(dir_fd, argv, extra_env);
  }

 private:
  platform::ProcessRunner& real_;
  std::function<void()> meanwhile_;
};

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() : env(test_support::provision_env(root)) {
    env.runner = &runner;
    fs::create_directories(env.paths.download_dir);
  }
  fs::path download(const std::string& id, const std::string& text) {
    std::ofstream(env.paths.download_dir / id) << text;
    return env.paths.download_dir / id;
  }
  // pkg/top.txt, pkg/skip/inner.txt as a .tar.gz download.
  void download_archive(const std::string& id) {
    const auto src = root.path() / "src";
    fs::create_directories(src / "pkg/skip");
    std::ofstream(src / "pkg/top.txt") << "top";
    std::ofstream(src / "pkg/skip/inner.txt") << "inner";
    auto made = runner.run({"tar", "-czf", (env.paths.download_dir / id).string(), "-C", src.string(), "pkg"});
    ASSERT_TRUE(made && made->success());
  }
  // `members` as a .tar.gz download.
  void download_ustar(const std::string& id, const std::vector<Member>& members) {
    const auto plain_tar = root.path() / (id + ".tar");
    std::ofstream(plain_tar, std::ios::binary) << ustar(members);
    auto zipped = runner.run({"gzip", "-n", "-f", plain_tar.string()});
    ASSERT_TRUE(zipped && zipped->success());
    fs::rename(plain_tar.string() + ".gz", env.paths.download_dir / id);
  }
  v1::Bundle bundle(const std::string& name, const std::vector<std::pair<std::string, v1::FileDeploy>>& deploys) {
    v1::Bundle out;
    out.set_name(name);
    for (const auto& [id, d] : deploys) (*out.mutable_file_deploys())[id] = d;
    return out;
  }
  void configure(const std::vector<v1::Bundle>& bundles) {
    v1::Config config;
    config.set_id("c1");
    for (const auto& b : bundles) *config.add_bundles() = b;
    store.make_current(config);
  }
  void provision() { run_provision_bundles(env, store.db()); }
  // A start of the agent on the test's store: its first placing pass runs, and
  // it ends. False when the controller did not start.
  bool start_once() {
    test_support::OnePassClock clock;
    test_support::RecordingThreads threads;
    auto pass_env = env;
    pass_env.clock = &clock;
    pass_env.threads = &threads;
    BundleController controller(pass_env, store.shared());
    if (!controller.start()) return false;
    threads.run(0);
    return true;
  }
  bool recorded(const std::string& name) { return store.db().find_deployed_bundle(name).has_value(); }
  fs::path opt(const std::string& rest) { return root.path() / "opt" / rest; }

  test_support::TempDir root;
  platform::AgentEnv env;
  platform::SpawnRunner runner;
  test_support::ConfigStore store;
};

TEST_F(BundleTest, WithoutCurrentConfigBothLoopsStaySilent) {
  test_support::LogCapture logs;
  provision();
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(BundleTest, PlainCopyGetsItsModeAndIsNotRedoneWhileTheSizeMatches) {
  const auto source = download("f1", "hello");
  const auto dest = opt("app/conf/app.conf");
  configure({bundle("b1", {{"f1", plain(dest, 5)}})});
  test_support::LogCapture logs;
  provision();
  EXPECT_EQ(test_support::read_file(dest), "hello");
  EXPECT_EQ(mode_of(dest), 0640u);
  EXPECT_TRUE(recorded("b1"));
  EXPECT_TRUE(logs.contains(Level::Info, "Performed cp " + source.string() + " " + dest.string()));

  fs::permissions(dest, fs::perms(0600));
  provision();
  EXPECT_EQ(mode_of(dest), 0600u);  // right size: left alone

  std::ofstream(dest, std::ios::trunc) << "other size";
  provision();
  EXPECT_EQ(test_support::read_file(dest), "hello");
  EXPECT_EQ(mode_of(dest), 0640u);
}

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

ino_t inode_of(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ino;
}

// A copy whose folder cannot be synced after the rename is reported and not
// recorded, and the file stays at its name (the new one: the old one went with
// the rename); the next pass copies and syncs it again, though its size already
// matches, and only then records the bundle.
TEST_F(BundleTest, AFailedFolderSyncOfACopyKeepsTheLiveFileAndIsDoneAgain) {
  download("v1", "one");
  download("v2", "two!");
  const auto dest = opt("conf/app.conf");
  configure({bundle("b1", {{"v1", plain(dest, 3)}})});
  provision();
  ASSERT_EQ(test_support::read_file(dest), "one");

  const auto folder = inode_of(opt("conf"));
  bool failing = true;
  std::vector<ino_t> files;
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (failing && inode_of(fd) == folder) return std::unexpected(util::IoError::from_errno(EIO));
    return {};
  };
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    files.push_back(inode_of(fd));
    return {};
  };
  configure({bundle("b1", {{"v2", plain(dest, 4)}})});
  test_support::LogCapture logs;
  provision();
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Input/output error (os error 5)"));
  ASSERT_TRUE(fs::exists(dest));
  EXPECT_EQ(test_support::read_file(dest), "two!");
  EXPECT_TRUE(store.db().find_deployed_bundle("b1")->file_deploys().contains("v1"));

  failing = false;
  files.clear();
  provision();
  EXPECT_EQ(test_support::read_file(dest), "two!");
  EXPECT_TRUE(std::ranges::find(files, inode_of(dest)) != files.end());  // copied and synced anew
  EXPECT_TRUE(store.db().find_deployed_bundle("b1")->file_deploys().contains("v2"));

  files.clear();
  provision();  // placed now: left alone
  EXPECT_TRUE(files.empty());
}

// A link planted at a plain file's destination is replaced, never written
// through, whether or not its target happens to have the deployed size.
TEST_F(BundleTest, PlainCopyReplacesALinkAtItsDestinationAndLeavesItsTargetAlone) {
  download("f1", "hello");
  for (const std::string original : {"ORIGINAL", "HELLO"}) {
    fs::remove_all(opt(""));
    fs::create_directories(opt("conf"));
    const auto target = root.path() / "precious";
    std::ofstream(target, std::ios::trunc) << original;
    fs::permissions(target, fs::perms(0600));
    const auto dest = opt("conf/app.conf");
    fs::create_symlink(target, dest);
    configure({bundle("b1", {{"f1", plain(dest, 5, 0777)}})});
    provision();
    EXPECT_EQ(test_support::read_file(target), original);
    EXPECT_EQ(mode_of(target), 0600u) << original;
    EXPECT_FALSE(fs::is_symlink(dest)) << original;
    EXPECT_EQ(test_support::read_file(dest), "hello");
    EXPECT_EQ(mode_of(dest), 0777u);
    EXPECT_EQ(std::distance(fs::directory_iterator(opt("conf")), fs::directory_iterator()), 1) << original;
    EXPECT_TRUE(recorded("b1"));
  }
}

// A copy cut short by a crash leaves its temporary file beside the destination:
// the first pass after start-up removes such leftovers from the folders of the
// current destinations, and nothing a writer of this run may be filling.
TEST_F(BundleTest, FirstPassRemovesEarlierLeftoversBesideCurrentDestinations) {
  download("f1", "hello");
  const auto dest = opt("app/conf/app.conf");
  configure({bundle("b1", {{"f1", plain(dest, 5)}})});
  fs::create_directories(opt("app/conf"));
  fs::create_directories(opt("elsewhere"));
  const auto leftover = opt("app/conf/.part-0123456789ab");
  const auto unrelated = opt("elsewhere/.part-0123456789ab");
  for (const auto& path : {leftover, unrelated}) {
    std::ofstream(path) << "half";
    set_modified_hours_ago(path, 1);
  }
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  env.clock = &clock;
  env.threads = &threads;
  BundleController controller(env, store.shared());
  const auto being_written = opt("app/conf/.part-ba9876543210");
  std::ofstream(being_written) << "half";
  ASSERT_TRUE(controller.start().has_value());
  ASSERT_EQ(threads.started(), 2u);
  threads.run(0);
  EXPECT_EQ(test_support::read_file(dest), "hello");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(being_written));
  EXPECT_TRUE(fs::exists(unrelated));
}

// A crash during an unpack leaves its private folder beside the destination,
// or inside it where the destination is a mount point. The first pass after
// start-up removes such folders whatever became of their bundle (here it left
// the configuration, so no unpack will come to remove them), and only the
// agent's own names, made before it started.
TEST_F(BundleTest, FirstPassRemovesTheFoldersOfUnpacksCutShort) {
  // A folder as an unpack into `dest` names its own, with something in it.
  const auto stage = [](const fs::path& dest, const fs::path& in, const std::string& letters) {
    const auto path = in / ("." + dest.filename().string() + ".unpack-" + letters);
    fs::create_directories(path / "sub");
    std::ofstream(path / "sub/half") << "half";
    return path;
  };
  // Runs the first pass of a controller built now, with `made_meanwhile`
  // called once it is built, as a running unpack would make its folder.
  const auto first_pass = [&](test_support::ConfigStore& db, const std::function<void()>& made_meanwhile) {
    test_support::OnePassClock clock;
    test_support::RecordingThreads threads;
    auto pass_env = env;
    pass_env.clock = &clock;
    pass_env.threads = &threads;
    BundleController controller(pass_env, db.shared());
    made_meanwhile();
    ASSERT_TRUE(controller.start().has_value());
    threads.run(0);
  };
  const auto dest = opt("pkg");
  fs::create_directories(dest);
  ASSERT_TRUE(mark_unpacking(env.paths, dest.string()).has_value());
  const auto cut_short = stage(dest, opt(""), "0123456789ab");
  const auto not_ours = stage(dest, opt(""), "0123456789AB");
  for (const auto& path : {cut_short, not_ours}) set_modified_hours_ago(path, 1);
  fs::path being_made;
  configure({});
  first_pass(store, [&] { being_made = stage(dest, opt(""), "ba9876543210"); });
  EXPECT_FALSE(fs::exists(cut_short));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::exists(being_made / "sub/half"));

  const auto mounted = opt("data");
  fs::create_directories(mounted);
  const auto run = test_support::with_tmpfs_at(mounted, [&] {
    test_support::ConfigStore own;
    own.make_current(v1::Config());
    if (!mark_unpacking(env.paths, mounted.string())) return std::string("not marked");
    if (!mark_copying_across(env.paths, mounted.string())) return std::string("not marked");
    const auto inside = stage(mounted, mounted, "0123456789ab");
    set_modified_hours_ago(inside, 1);
    // Where a mount point's stage goes now, holding what the copy below was made from.
    const auto downloads = env.paths.download_dir / (downloaded_stage_prefix(mounted.string()) + "0123456789ab");
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / "sub/top.txt") << "top";
    set_modified_hours_ago(downloads, 1);
    // One an older agent named by the destination's last name only.
    const auto older = stage(mounted, env.paths.download_dir, "0123456789ab");
    set_modified_hours_ago(older, 1);
    // What an unpack copies across to a mount point, beside the entry's place.
    fs::create_directories(mounted / "sub");
    const auto copy = mounted / "sub/.top.txt.unpack-0123456789ab";
    std::ofstream(copy) << "half";
    const auto user_file = mounted / "sub/.top.txt.unpack-0123456789AB";
    std::ofstream(user_file) << "mine";
    struct stat made {};
    ::stat(copy.c_str(), &made);
    // The copy was made before the controller is: its change time, the only
    // one it cannot take from the archive, must be older than that.
    while (util::file_stamp_now() <= std::chrono::system_clock::time_point(
                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             std::chrono::seconds(made.st_ctim.tv_sec) +
                                             std::chrono::nanoseconds(made.st_ctim.tv_nsec)))) {
      std::this_thread::yield();
    }
    first_pass(own, [] {});
    return std::string(fs::exists(inside) ? "kept" : "removed") + " " + (fs::exists(copy) ? "kept" : "removed") + " " +
           (fs::exists(user_file) ? "kept" : "removed") + " " + (fs::exists(downloads) ? "kept" : "removed") + " " +
           (fs::exists(older) ? "kept" : "removed");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "removed removed kept removed removed");
}

TEST_F(BundleTest, NothingIsDeployedUntilEverySourceIsDownloadedUnitFilesIncluded) {
  download("f1", "hello");
  const auto dest = opt("a.conf");
  configure({bundle("b1", {{"f1", plain(dest, 5)}, {"unit", plain(opt("x.service"), 3)}})});
  test_support::LogCapture logs(Level::Debug);
  provision();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(recorded("b1"));
  EXPECT_TRUE(logs.contains(Level::Debug, "File " + (env.paths.download_dir / "unit").string() +
                                              " not downloaded yet; cannot deploy it"));
  download("unit", "abc");
  provision();
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(opt("x.service")));  // never deployed here
  EXPECT_TRUE(recorded("b1"));
}

TEST_F(BundleTest, ArchiveIsUnpackedWithExclusionsAndLoggedByteForByte) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  configure({bundle("b1", {{"pkg.tgz", archive(dest, {"skip"})}})});
  test_support::LogCapture logs;
  provision();
  EXPECT_EQ(test_support::read_file(dest / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(dest / "skip"));
  // tar works in the destination it is started in.
  const auto shown = "\"tar\" \"-zxf\" \"" + (env.paths.download_dir / "pkg.tgz").string() +
                     "\" \"-C\" \".\" \"--strip-components\" \"1\" \"--transform=s,//*,/,g\" \"--exclude=skip\"";
  EXPECT_TRUE(logs.contains(Level::Debug, "Performing " + shown));
  EXPECT_TRUE(logs.contains(Level::Info, "Performed " + shown));
  EXPECT_TRUE(recorded("b1"));
}

// Archives that try to place or overwrite files outside their destination, each
// unpacked twice (the second time over what the first left) beside a sentinel
// directory that must stay as it was.
TEST_F(BundleTest, HostileArchivesNeverReachBesideTheirDestination) {
  const auto sentinel = opt("sentinel");
  const auto sentinel_file = sentinel / "keep";
  const std::string abs = sentinel_file.string();  // absolute
  struct Case {
    std::string name;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"pkg/../sentinel/keep", '0', "", "evil"}, {"pkg/x/../../../sentinel/keep", '0', "", "evil"}}},
      {"absolute", {{abs, '0', "", "evil"}}},
      {"absolute after strip", {{"pkg/" + abs, '0', "", "evil"}, {"pkg///" + abs, '0', "", "evil"}}},
      {"link then member",
       {{"pkg/link", '2', sentinel.string(), ""}, {"pkg/link/keep", '0', "", "evil"}, {"pkg/link/new", '0', "", "evil"}}},
      {"relative link then member", {{"pkg/up", '2', "../sentinel", ""}, {"pkg/up/keep", '0', "", "evil"}}},
      {"hard link then member", {{"pkg/hard", '1', "pkg/" + abs, ""}, {"pkg/hard", '0', "", "evil"}}},
      {"hard link outside then member", {{"pkg/hard2", '1', "pkg/../sentinel/keep", ""}, {"pkg/hard2", '0', "", "evil"}}},
      {"hard link absolute then member", {{"pkg/hard3", '1', abs, ""}, {"pkg/hard3", '0', "", "evil"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(opt(""));
    fs::create_directories(sentinel);
    std::ofstream(sentinel_file) << "keep";
    download_ustar("hostile.tgz", c.members);
    configure({bundle("b1", {{"hostile.tgz", archive(opt("app"))}})});
    provision();
    provision();
    EXPECT_EQ(test_support::read_file(sentinel_file), "keep") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1) << c.name;
    EXPECT_EQ(fs::hard_link_count(sentinel_file), 1u) << c.name;
  }
}

// An archive is never unpacked through a link at its destination; the refusal
// names the path and holds up no other bundle.
TEST_F(BundleTest, ArchiveDestinationThatIsALinkIsRefused) {
  download_archive("pkg.tgz");
  download("f1", "hello");
  const auto elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(opt(""));
  fs::create_symlink(elsewhere, opt("pkg"));
  configure({bundle("linked", {{"pkg.tgz", archive(opt("pkg"))}}), bundle("good", {{"f1", plain(opt("good"), 5)}})});
  test_support::LogCapture logs;
  provision();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Refused destination " +
                                              util::quoted(opt("pkg").string()) + ": it is a symbolic link"));
  EXPECT_FALSE(recorded("linked"));
  EXPECT_TRUE(recorded("good"));
}

// The unpack counts as finished (its marker goes) only once what it wrote is on
// disk: every file it placed and every folder it placed something in is synced,
// and nothing else (a sync of the whole file system flushes every writer's
// data at every pass, which an SD card pays for).
TEST_F(BundleTest, UnpackedFilesAndTheirFoldersAreSyncedBeforeTheMarkerGoes) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  const auto marker = unpack_marker(env.paths, dest.string());
  using Inode = std::pair<dev_t, ino_t>;
  const auto inode_of = [](int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return Inode{status.st_dev, status.st_ino};
  };
  std::map<Inode, bool> files;    // synced, and whether the marker was there then
  std::map<Inode, bool> folders;
  std::optional<util::IoError> failure = util::IoError::from_errno(EIO);
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    const bool marked = fs::exists(marker);  // not while the marker itself is written
    files[inode_of(fd)] = marked;
    if (failure && marked) return std::unexpected(*failure);
    return {};
  };
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    folders[inode_of(fd)] = fs::exists(marker);
    return {};
  };
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  test_support::LogCapture logs;
  provision();  // the sync fails: not finished, tried again
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Failed syncing " + dest.string() +
                                              " to disk: Input/output error (os error 5)"));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(recorded("b1"));

  failure.reset();
  files.clear();
  folders.clear();
  provision();
  EXPECT_TRUE(recorded("b1"));
  EXPECT_FALSE(fs::exists(marker));
  const auto inode_at = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return Inode{status.st_dev, status.st_ino};
  };
  for (const auto& file : {dest / "top.txt", dest / "skip/inner.txt"}) {
    ASSERT_TRUE(files.contains(inode_at(file))) << file;
    EXPECT_TRUE(files[inode_at(file)]) << file;
  }
  for (const auto& folder : {dest, dest / "skip"}) {
    ASSERT_TRUE(folders.contains(inode_at(folder))) << folder;
    EXPECT_TRUE(folders[inode_at(folder)]) << folder;
  }
}

// An unpack whose destination folder could not be synced after its moves is
// done again at the next pass, and that pass finds every entry in place: what
// the failed pass placed is synced all the same before the marker goes.
TEST_F(BundleTest, AnUnpackRetriedAfterAFailedFolderSyncSyncsWhatTheFailedPassPlaced) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  fs::create_directories(dest);
  const auto marker = unpack_marker(env.paths, dest.string());
  const auto failing_folder = inode_of(dest);
  bool failing = true;
  std::set<ino_t> synced;
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    synced.insert(inode_of(fd));
    return {};
  };
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (failing && inode_of(fd) == failing_folder) return std::unexpected(util::IoError::from_errno(EIO));
    synced.insert(inode_of(fd));
    return {};
  };
  bool file_system = false;  // synced whole: everything on it is covered
  env.syncs.file_system = [&](int) -> std::expected<void, util::IoError> {
    file_system = !failing;
    return {};
  };
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  test_support::LogCapture logs;
  provision();
  ASSERT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Failed syncing " + dest.string() +
                                              " to disk: Input/output error (os error 5)"));
  ASSERT_TRUE(fs::exists(marker));
  ASSERT_EQ(test_support::read_file(dest / "top.txt"), "top");

  failing = false;
  synced.clear();
  provision();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(recorded("b1"));
  for (const auto& placed : {dest / "top.txt", dest / "skip/inner.txt", dest / "skip", dest}) {
    EXPECT_TRUE(file_system || synced.contains(inode_of(placed))) << placed;
  }
}

// Unpacking an unchanged archive again replaces nothing and syncs nothing: at
// a pass every 5 s an SD card sees no writes. A changed file is replaced, and
// only it is synced.
TEST_F(BundleTest, AnUnchangedArchiveIsUnpackedAgainWithoutWritingAnything) {
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "top"}, {"pkg/skip/inner.txt", '0', "", "inner"}});
  const auto dest = opt("pkg");
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  provision();
  ASSERT_EQ(test_support::read_file(dest / "top.txt"), "top");
  const auto inode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_ino;
  };
  const auto top = inode(dest / "top.txt");
  const auto inner = inode(dest / "skip/inner.txt");
  std::vector<ino_t> synced;
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    struct stat status {};
    ::fstat(fd, &status);
    synced.push_back(status.st_ino);
    return util::sync_fd(fd);
  };
  test_support::LogCapture logs(Level::Info);
  provision();
  EXPECT_EQ(logs.messages(Level::Info).size(), 1u);  // "Performed ...": it was unpacked again
  EXPECT_EQ(inode(dest / "top.txt"), top);
  EXPECT_EQ(inode(dest / "skip/inner.txt"), inner);
  EXPECT_TRUE(synced.empty());  // no marker either: the bundle's record names its destination

  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "TOP"}, {"pkg/skip/inner.txt", '0', "", "inner"}});
  synced.clear();
  provision();
  EXPECT_EQ(test_support::read_file(dest / "top.txt"), "TOP");
  EXPECT_NE(inode(dest / "top.txt"), top);
  EXPECT_EQ(inode(dest / "skip/inner.txt"), inner);
  ASSERT_EQ(synced.size(), 2u);  // the marker and the changed file
  EXPECT_EQ(synced[1], inode(dest / "top.txt"));
}

// What a pass puts on disk, over a generated range of changed files among 200
// in 8 folders: nothing for an unchanged archive; while they are a few, each
// replaced file and each folder that changed, one by one; past that, one sync of
// the destination's file system before the moves and one after, and nothing one
// by one.
TEST_F(BundleTest, APassSyncsWhatItReplacedOneByOneOnlyWhileItIsAFew) {
  const auto members = [](int changed) {
    std::vector<Member> out;
    for (int i = 0; i < 200; ++i) {
      out.push_back({"pkg/d" + std::to_string(i % 8) + "/f" + std::to_string(i), '0', "", i < changed ? "new" : "old"});
    }
    return out;
  };
  const auto dest = opt("pkg");
  download_ustar("old.tgz", members(0));
  bool recording = false;
  std::vector<ino_t> synced;
  std::vector<dev_t> file_systems;
  const auto record = [&](int fd) -> std::expected<void, util::IoError> {
    if (recording) synced.push_back(inode_of(fd));
    return {};
  };
  env.syncs.file = record;
  env.syncs.folder = record;
  env.syncs.file_system = [&](int fd) -> std::expected<void, util::IoError> {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    if (recording) file_systems.push_back(status.st_dev);
    return {};
  };
  for (const int changed : {0, 1, 2, 5, 9, 20, 40, 100, 200}) {
    ASSERT_TRUE(provision_file_deploy(env, "old.tgz", archive(dest)).value_or(false));
    download_ustar("new.tgz", members(changed));
    synced.clear();
    file_systems.clear();
    recording = true;
    ASSERT_TRUE(provision_file_deploy(env, "new.tgz", archive(dest)).value_or(false)) << changed;
    recording = false;
    std::set<ino_t> tree{inode_of(dest)};
    for (const auto& entry : fs::recursive_directory_iterator(dest)) tree.insert(inode_of(entry.path()));
    const auto one_by_one = std::ranges::count_if(synced, [&](ino_t inode) { return tree.contains(inode); });
    // Each changed file, and the folders it changed (at most 8).
    const auto entries = changed + std::min(changed, 8);
    if (entries <= static_cast<int>(kFewEntries)) {
      EXPECT_EQ(one_by_one, entries) << changed;
      EXPECT_TRUE(file_systems.empty()) << changed;
      for (int i = 0; i < changed; ++i) {
        const auto file = dest / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i));
        EXPECT_TRUE(std::ranges::find(synced, inode_of(file)) != synced.end()) << file;
      }
    } else {
      EXPECT_EQ(one_by_one, 0) << changed;
      struct stat status {};
      ASSERT_EQ(::stat(dest.c_str(), &status), 0);
      EXPECT_EQ(file_systems, std::vector<dev_t>(2, status.st_dev)) << changed;
    }
  }
}

// A local user who owns the destination's folder swaps the destination between
// a directory and a link to another directory about a thousand times a second,
// while passes unpack again and again: whatever the timing, nothing lands
// through the link. The passes go on until several found a directory and
// unpacked into it (refused passes are quick; a loaded machine may leave the
// swapping thread waiting for a while).
TEST_F(BundleTest, ArchiveNeverLandsThroughALinkSwappedInAfterTheCheck) {
  download_archive("pkg.tgz");
  const auto victim = root.path() / "victim";
  fs::create_directories(victim);
  const auto dest = opt("pkg");
  const auto swap = opt("pkg.swap");
  fs::create_directories(dest);
  fs::create_symlink(victim, swap);
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  std::atomic<int> failed = 0;
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::renameat2(AT_FDCWD, dest.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) failed = errno;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  test_support::LogCapture logs(Level::Info);
  size_t unpacked = 0;
  for (int pass = 0; pass < 50000 && unpacked < 5 && fs::is_empty(victim); ++pass) {
    provision();
    unpacked = logs.messages(Level::Info).size();  // "Performed ..." per unpack
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(unpacked, 5u);
  EXPECT_EQ(failed.load(), 0);
}

// tar killed halfway leaves its part of the tree in the unpack's private
// folder, never in the destination, and the destination as it was (whose size
// may well match the deploy's); the next pass must unpack again, not take it as
// deployed.
TEST_F(BundleTest, InterruptedUnpackIsDoneAgainAtTheNextPass) {
  test_support::StubPrograms stubs;
  // The first run writes part of the tree and dies as a kill would end it.
  stubs.add("tar", "if [ ! -e '" + (root.path() / "killed").string() + "' ]; then touch '" +
                       (root.path() / "killed").string() +
                       "'; mkdir -p \"$4\"; echo half > \"$4/top.txt\"; kill -9 $$; fi; exec /bin/tar \"$@\"");
  platform::SpawnRunner stub_runner(stubs.search_path());
  env.runner = &stub_runner;
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  test_support::LogCapture logs;
  provision();
  ASSERT_TRUE(logs.contains(Level::Error, "Deploying an archive failed: tar was ended by signal 9"));
  ASSERT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_EQ(std::distance(fs::directory_iterator(opt("")), fs::directory_iterator()), 1);  // no private folder left

  auto deploy = archive(dest);
  struct stat status {};
  ASSERT_EQ(::stat(dest.c_str(), &status), 0);
  deploy.set_size(static_cast<uint32_t>(status.st_size));  // what is there now matches
  configure({bundle("b1", {{"pkg.tgz", deploy}})});
  provision();
  EXPECT_EQ(stubs.calls().size(), 2u);
  EXPECT_EQ(test_support::read_file(dest / "top.txt"), "top");
  EXPECT_EQ(test_support::read_file(dest / "skip/inner.txt"), "inner");
  EXPECT_TRUE(recorded("b1"));

  provision();  // complete now, with the matching size: left alone
  EXPECT_EQ(stubs.calls().size(), 2u);
}

// A FIFO where a downloaded file should be is never waited on: the copy fails,
// the pass goes on as after any failed copy, and it ends.
TEST_F(BundleTest, AFifoInPlaceOfADownloadHoldsNoPass) {
  const auto source = env.paths.download_dir / "f1";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  configure({bundle("b1", {{"f1", plain(opt("app.conf"), 5)}})});
  test_support::LogCapture logs;
  auto pass = std::async(std::launch::async, [&] { provision(); });
  if (pass.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    util::UniqueFd(::open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // a writer come and gone ends the wait
    pass.wait();
    FAIL() << "the pass waited on the FIFO";
  }
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Invalid argument (os error 22)"));
  EXPECT_FALSE(fs::exists(opt("app.conf")));
  EXPECT_FALSE(recorded("b1"));
}

TEST_F(BundleTest, FailingArchiveLeavesTheBundleUnrecorded) {
  download("bad.tgz", "not an archive");
  configure({bundle("b1", {{"bad.tgz", archive(opt("bad"))}})});
  test_support::LogCapture logs;
  provision();
  EXPECT_TRUE(logs.contains(Level::Error, "Deploying an archive failed with exit code 2"));
  EXPECT_FALSE(recorded("b1"));
}

// A refusal is permanent: it is logged with the refused value and the bundles
// after it are still deployed.
TEST_F(BundleTest, RefusedDestinationOrFileIdIsLoggedAndThePassGoesOn) {
  download("f0", "first");
  download("f1", "hello");
  fs::create_directories(root.path() / "etc");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f1", "relative/x"},
      {"f1", "/"},
      {"f1", (opt("..") / ".." / "etc/passwd").string()},
      {"f1", opt("a\nb").string()},
      {"f1", opt(".").string()},
      {"f1", opt("./").string()},
      {"../f1", opt("ok").string()},
  };
  for (const auto& [id, dest] : cases) {
    fs::remove(opt("good"));
    configure({bundle("bad", {{"f0", plain(opt("first"), 5)}, {id, plain(dest, 5)}}),
               bundle("good", {{"f1", plain(opt("good"), 5)}})});
    test_support::LogCapture logs;
    provision();
    const auto refused = id == "f1" ? "Refused destination " + util::quoted(dest) : "Refused file id \"../f1\"";
    EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: " + refused)) << dest;
    EXPECT_FALSE(fs::exists(root.path() / "etc/passwd"));
    EXPECT_FALSE(fs::exists(opt("first")));  // nothing of the refused bundle is placed
    EXPECT_FALSE(recorded("bad"));
    EXPECT_EQ(test_support::read_file(opt("good")), "hello") << dest;  // the pass went on
    EXPECT_TRUE(recorded("good"));
  }
}

TEST_F(BundleTest, DeprovisionRemovesFilesDirectoriesAndLinksButNeverLinkTargets) {
  const auto outside = root.path() / "precious";
  std::ofstream(outside) << "keep";
  fs::create_directories(opt("tree/sub"));
  fs::create_symlink(outside, opt("tree/sub/link"));
  fs::create_symlink(outside, opt("file-link"));
  std::ofstream(opt("unit.service")) << "[Unit]";
  ASSERT_TRUE(store.db()
                  .store_deployed_bundle(bundle("old", {{"a", archive(opt("tree"))},
                                                        {"b", plain(opt("file-link"), 1)},
                                                        {"c", plain(opt("unit.service"), 1)},
                                                        {"d", plain(opt("missing"), 1)},
                                                        {"e", plain(opt("../precious"), 1)}}))
                  .has_value());
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("kept", {})).has_value());
  configure({bundle("kept", {})});
  test_support::LogCapture logs;
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_FALSE(fs::exists(opt("tree")));
  EXPECT_FALSE(fs::is_symlink(opt("file-link")));
  EXPECT_FALSE(fs::exists(opt("unit.service")));
  EXPECT_EQ(test_support::read_file(outside), "keep");
  EXPECT_TRUE(logs.contains(Level::Info, "Removed dictory " + opt("tree").string()));
  EXPECT_TRUE(logs.contains(Level::Info, "Removed " + opt("unit.service").string()));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed removing file " + opt("../precious").string() + ": Refused destination"));
  EXPECT_FALSE(recorded("old"));
  EXPECT_TRUE(recorded("kept"));
}

// The placing pass works from the configuration it read at its start; a
// removal pass that read a later one, without the bundle, must not empty the
// tree while it is being placed, or the one removes what the other adds and the
// tree is left with no record. The removal pass is started while tar unpacks
// and given a while to end; it may only run once the placing pass has ended,
// and then removes the whole tree and its record.
TEST_F(BundleTest, RemovalNeverWorksOnATreeWhileItIsPlaced) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  provision();
  ASSERT_TRUE(recorded("b1"));
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  env.clock = &clock;
  env.threads = &threads;
  std::future<void> removal;
  bool kept_while_placed = false;
  RunnerWithMeanwhile tar(runner, [&] {
    configure({});
    removal = std::async(std::launch::async, [&] { threads.run(1); });
    (void)removal.wait_for(std::chrono::seconds(1));  // ends at once unless it waits for the placing
    kept_while_placed = fs::exists(dest / "top.txt") && recorded("b1");
  });
  env.runner = &tar;
  BundleController controller(env, store.shared());
  ASSERT_TRUE(controller.start().has_value());
  ASSERT_EQ(threads.started(), 2u);
  test_support::LogCapture logs;
  threads.run(0);
  ASSERT_TRUE(removal.valid());
  removal.wait();
  EXPECT_TRUE(kept_while_placed);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(recorded("b1"));
  for (const auto& message : logs.messages(Level::Error)) EXPECT_FALSE(message.starts_with("Failed")) << message;
}

// Why a file bound over another of the same file system cannot be told from
// it here (no mount ids from statx, as under an emulator); nothing when it can.
std::optional<std::string> no_mount_ids(const fs::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) &&
      status.stx_mnt_id != 0) {
    return std::nullopt;
  }
  return "no mount ids from statx here";
}

// A file system mounted inside a dropped archive's tree (a data partition) is
// never reached into: the removal takes everything else, leaves the mount point
// and the folders above it, says so once, and counts as done, so the record
// goes and no later pass comes back. An application writes to the mount before
// each of three passes; what it wrote stays. A destination that is itself a
// mount point loses what it holds and stays, which ends the removal too. Each
// runs in a child that mounts a tmpfs, with a configuration database of the
// child's own.
TEST_F(BundleTest, ARemovalNeverReachesIntoAMountAndCountsAsDone) {
  // Three removal passes of the dropped archive at `dest`, with a tmpfs at `mounted`.
  const auto removal = [&](const fs::path& dest, const fs::path& mounted) {
    return [&, dest, mounted] {
      std::string out;
      test_support::ConfigStore own;
      if (!own.db().store_deployed_bundle(bundle("b1", {{"t", archive(dest)}}))) return std::string("not stored");
      own.make_current(v1::Config());
      test_support::LogCapture logs(Level::Info);
      for (int pass = 0; pass < 3; ++pass) {
        if (!fs::exists(mounted / "x")) std::ofstream(mounted / "x") << "x";
        run_deprovision_bundles(env.paths, own.db());
        out += std::string(own.db().find_deployed_bundle("b1") ? "recorded" : "not recorded") + ", " +
               (fs::exists(mounted / "x") ? "x kept" : "x removed") + "\n";
      }
      for (const auto& record : logs.records()) out += record.message + "\n";
      return out;
    };
  };
  fs::create_directories(opt("tree/data"));
  fs::create_directories(opt("tree/sub"));
  std::ofstream(opt("tree/top.txt")) << "top";
  std::ofstream(opt("tree/sub/x")) << "x";
  const auto inside = test_support::with_tmpfs_at(opt("tree/data"), removal(opt("tree"), opt("tree/data")));
  BRENVO_SKIP_IF(inside.skipped);
  ASSERT_TRUE(inside.finished) << inside.output;
  EXPECT_EQ(inside.output, "not recorded, x kept\nnot recorded, x kept\nnot recorded, x kept\n"
                           "Left " + opt("tree/data").string() +
                               " in place: it is a mount point, and a removal never reaches into another file system\n");
  EXPECT_TRUE(fs::is_directory(opt("tree/data")));
  EXPECT_FALSE(fs::exists(opt("tree/top.txt")));
  EXPECT_FALSE(fs::exists(opt("tree/sub")));

  fs::create_directories(opt("mnt"));
  const auto itself = test_support::with_tmpfs_at(opt("mnt"), removal(opt("mnt"), opt("mnt")));
  ASSERT_TRUE(itself.finished) << itself.output;
  EXPECT_EQ(itself.output, "not recorded, x removed\nnot recorded, x kept\nnot recorded, x kept\n");

  // A copied file that a file of the host is bound over stays, as a folder does.
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  const auto host_file = root.path() / "host.conf";
  std::ofstream(host_file) << "host";
  std::ofstream(opt("bound.conf")) << "copied";
  fs::create_directories(root.path() / "scratch");
  const auto bound = test_support::with_tmpfs_at(root.path() / "scratch", [&] {
    if (::mount(host_file.c_str(), opt("bound.conf").c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("no bind");
    test_support::ConfigStore own;
    if (!own.db().store_deployed_bundle(bundle("b1", {{"f", plain(opt("bound.conf"), 4)}}))) return std::string("not stored");
    own.make_current(v1::Config());
    test_support::LogCapture logs(Level::Info);
    run_deprovision_bundles(env.paths, own.db());
    std::string out = std::string(own.db().find_deployed_bundle("b1") ? "recorded" : "not recorded") + ", " +
                      test_support::read_file(opt("bound.conf")) + "\n";
    for (const auto& record : logs.records()) out += record.message + "\n";
    return out;
  });
  ASSERT_TRUE(bound.finished) << bound.output;
  EXPECT_EQ(bound.output, "not recorded, host\nLeft " + opt("bound.conf").string() +
                              " in place: it is a mount point, and a removal never reaches into another file system\n");
}

// A dropped copy with a file bound over it, which its bundle's record names
// and a copy under way marked (its rename refused by the mount, or done with
// its folder not synced before the file was bound over), is left in place and
// said so once in the pass. Each runs in a child with a private mount
// namespace, with a configuration database of the child's own.
TEST_F(BundleTest, ADroppedCopyWithAFileBoundOverItIsSaidToBeLeftOnce) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  download("v1", "one");
  download("v2", "two!");
  const auto host_file = root.path() / "host.conf";
  std::ofstream(host_file) << "host file";
  fs::create_directories(opt("conf"));
  fs::create_directories(root.path() / "scratch");
  const auto folder = inode_of(opt("conf"));
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&]() -> std::string {
    std::string out;
    for (const bool bound_first : {true, false}) {
      const auto dest = opt(bound_first ? "conf/bound-first.conf" : "conf/bound-after.conf");
      const auto bind = [&] { return ::mount(host_file.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
      test_support::ConfigStore own;
      auto pass_env = env;
      const auto deploy = [&](const std::string& id, uint32_t size) {
        v1::Config config;
        config.set_id(id);
        *config.add_bundles() = bundle("b1", {{id, plain(dest, size)}});
        own.make_current(config);
        run_provision_bundles(pass_env, own.db());
      };
      deploy("v1", 3);  // recorded
      if (bound_first) {
        if (!bind()) return "bind";
        deploy("v2", 4);
      } else {
        pass_env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
          if (inode_of(fd) == folder) return std::unexpected(util::IoError::from_errno(EIO));
          return {};
        };
        deploy("v2", 4);
        if (!bind()) return "bind";
      }
      own.make_current(v1::Config());
      test_support::LogCapture logs(Level::Info);
      run_deprovision_bundles(env.paths, own.db());
      const auto said = std::ranges::count_if(logs.messages(Level::Info), [&](const std::string& message) {
        return message.starts_with("Left " + dest.string() + " in place");
      });
      out += std::string(bound_first ? "bound before the copy: " : "bound after the copy: ") + std::to_string(said) +
             " said, " + test_support::read_file(dest) + ", " + (own.db().find_deployed_bundle("b1") ? "recorded" : "not recorded") +
             "\n";
    }
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "bound before the copy: 1 said, host file, not recorded\n"
                        "bound after the copy: 1 said, host file, not recorded\n");
}

// A removal that fails for good (a link on the way that another user could
// have placed) is logged when it starts failing and when its failure changes,
// not at every pass; once it has worked, a new failure is logged again.
TEST_F(BundleTest, ARemovalThatKeepsFailingIsLoggedOncePerRunOfFailures) {
  const auto dest = opt("a/b/app.conf");
  // A link at `at` to a folder that holds what `dest` names through it.
  const auto untrusted_link = [&](const fs::path& at, const fs::path& file) {
    const auto target = opt("real") / at.filename();
    fs::create_directories((target / file).parent_path());
    std::ofstream(target / file) << "x";
    fs::create_symlink(target, at);
    ASSERT_EQ(::lchown(at.c_str(), 1000, 1000), 0);
  };
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("old", {{"a", plain(dest, 1)}})).has_value());
  configure({});
  fs::create_directories(opt("a"));
  untrusted_link(opt("a/b"), "app.conf");
  BundleRemoval removal(env.paths);
  test_support::LogCapture logs;
  const auto errors_of_pass = [&] {
    const auto before = logs.messages(Level::Error).size();
    removal.run(store.db());
    const auto all = logs.messages(Level::Error);
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  const auto failed = [&](const std::string& link) {
    return std::vector<std::string>{"Failed removing file " + dest.string() + ": Refused destination " +
                                    util::quoted(dest.string()) + ": " + util::quoted(link) +
                                    " is a symbolic link that a user other than root could have placed"};
  };
  EXPECT_EQ(errors_of_pass(), failed(opt("a/b").string()));
  EXPECT_TRUE(errors_of_pass().empty());
  EXPECT_TRUE(errors_of_pass().empty());
  fs::remove(opt("a/b"));
  fs::remove(opt("a"));
  untrusted_link(opt("a"), "b/app.conf");  // another failure
  EXPECT_EQ(errors_of_pass(), failed(opt("a").string()));
  EXPECT_TRUE(errors_of_pass().empty());
  EXPECT_TRUE(recorded("old"));
  fs::remove(opt("a"));
  fs::create_directories(opt("a/b"));
  std::ofstream(dest) << "x";
  EXPECT_TRUE(errors_of_pass().empty());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(recorded("old"));

  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("old", {{"a", plain(dest, 1)}})).has_value());
  fs::remove_all(opt("a"));
  fs::remove_all(opt("real"));
  untrusted_link(opt("a"), "b/app.conf");
  EXPECT_EQ(errors_of_pass(), failed(opt("a").string()));  // a new run of failures
}

// A dropped bundle whose removal fails for good for one deploy (a link on the
// way that another user could have placed) keeps its record; what the removal
// of its other deploys did is not done again. Here that other deploy is an
// archive whose destination is itself a mount point, emptied once: what an
// application writes there afterwards stays, and nothing is logged again. Each
// runs in a child that mounts a tmpfs, with a configuration database of the
// child's own.
TEST_F(BundleTest, WhatARemovalDidIsNotDoneAgainWhileAnotherDeployOfTheBundleFails) {
  const auto failing = opt("a/b/app.conf");
  fs::create_directories(opt("real/b"));
  std::ofstream(opt("real/b/app.conf")) << "x";
  fs::create_directories(opt("a"));
  fs::create_symlink(opt("real/b"), opt("a/b"));
  ASSERT_EQ(::lchown(opt("a/b").c_str(), 1000, 1000), 0);
  // Three removal passes of the dropped bundle, an application writing to
  // `mounted` before each; gives, per pass, the record and that file, then the
  // lines logged at info.
  const auto passes = [&](const fs::path& dest, const fs::path& mounted) {
    return [&, dest, mounted] {
      test_support::ConfigStore own;
      if (!own.db().store_deployed_bundle(bundle("old", {{"t", archive(dest)}, {"f", plain(failing, 1)}}))) {
        return std::string("not stored");
      }
      own.make_current(v1::Config());
      test_support::LogCapture logs(Level::Info);
      BundleRemoval removal(env.paths);
      std::string out;
      for (int pass = 0; pass < 3; ++pass) {
        const auto written = mounted / ("written-before-pass-" + std::to_string(pass));
        std::ofstream(written) << "app data";
        removal.run(own.db());
        out += std::string(own.db().find_deployed_bundle("old") ? "recorded" : "not recorded") + ", app file " +
               (fs::exists(written) ? "kept" : "removed") + "\n";
      }
      for (const auto& message : logs.messages(Level::Info)) out += message + "\n";
      return out;
    };
  };
  fs::create_directories(opt("mnt"));
  const auto itself = test_support::with_tmpfs_at(opt("mnt"), passes(opt("mnt"), opt("mnt")));
  BRENVO_SKIP_IF(itself.skipped);
  ASSERT_TRUE(itself.finished) << itself.output;
  EXPECT_EQ(itself.output, "recorded, app file removed\nrecorded, app file kept\nrecorded, app file kept\n");

  fs::create_directories(opt("tree/data"));
  std::ofstream(opt("tree/top.txt")) << "top";
  const auto inside = test_support::with_tmpfs_at(opt("tree/data"), passes(opt("tree"), opt("tree/data")));
  ASSERT_TRUE(inside.finished) << inside.output;
  EXPECT_EQ(inside.output, "recorded, app file kept\nrecorded, app file kept\nrecorded, app file kept\n"
                           "Left " + opt("tree/data").string() +
                               " in place: it is a mount point, and a removal never reaches into another file system\n");
  EXPECT_FALSE(fs::exists(opt("tree/top.txt")));
}

// A renamed bundle that keeps its destinations leaves what is live in place.
TEST_F(BundleTest, DeprovisionKeepsDestinationsTheCurrentBundlesStillUse) {
  fs::create_directories(opt("tree/sub"));
  std::ofstream(opt("app.conf")) << "live";
  std::ofstream(opt("tree/sub/x")) << "live";
  std::ofstream(opt("only-old")) << "old";
  ASSERT_TRUE(store.db()
                  .store_deployed_bundle(bundle("app-v1", {{"a", plain(opt("app.conf"), 4)},
                                                           {"b", archive(opt("tree"))},
                                                           {"c", plain(opt("only-old"), 3)}}))
                  .has_value());
  configure({bundle("app-v2", {{"a2", plain(opt("app.conf"), 4)}}), bundle("other", {{"b2", archive(opt("tree/"))}})});  // the same directory
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_EQ(test_support::read_file(opt("app.conf")), "live");
  EXPECT_EQ(test_support::read_file(opt("tree/sub/x")), "live");
  EXPECT_FALSE(fs::exists(opt("only-old")));
  EXPECT_FALSE(recorded("app-v1"));
}

// What a dropped bundle placed inside a destination that the current
// configuration still deploys (an archive's tree holds the same names) is left
// in place and said so at debug; a sibling that merely shares a name prefix
// goes.
TEST_F(BundleTest, DeprovisionLeavesWhatLiesInsideACurrentDestination) {
  fs::create_directories(opt("tree/conf"));
  fs::create_directories(opt("tree/sub/deeper"));
  std::ofstream(opt("tree/conf/app.conf")) << "from the archive";
  std::ofstream(opt("tree-old")) << "old";
  ASSERT_TRUE(store.db()
                  .store_deployed_bundle(bundle("dropped", {{"a", plain(opt("tree/conf/app.conf"), 16)},
                                                            {"b", archive(opt("tree/sub"))},
                                                            {"c", plain(opt("tree-old"), 3)}}))
                  .has_value());
  configure({bundle("live", {{"t", archive(opt("tree"))}})});
  test_support::LogCapture logs(Level::Debug);
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_EQ(test_support::read_file(opt("tree/conf/app.conf")), "from the archive");
  EXPECT_TRUE(fs::is_directory(opt("tree/sub/deeper")));
  EXPECT_FALSE(fs::exists(opt("tree-old")));
  EXPECT_FALSE(recorded("dropped"));
  for (const auto& kept : {opt("tree/conf/app.conf"), opt("tree/sub")}) {
    EXPECT_TRUE(logs.contains(Level::Debug, "Left " + kept.string() + " in place: it lies inside " + opt("tree").string() +
                                                ", which the current configuration deploys"))
        << kept;
  }
}

// A destination the current configuration refuses holds nothing: what a
// dropped bundle placed is removed as if that destination were not there.
TEST_F(BundleTest, ARefusedCurrentDestinationKeepsNothingOfADroppedBundle) {
  for (const auto& refused : {std::string(""), std::string("/"), std::string("//"), opt("..").string(), std::string("/."),
                              std::string("/./"), opt(".").string()}) {
    fs::create_directories(opt("tree"));
    std::ofstream(opt("app.txt")) << "old";
    std::ofstream(opt("tree/x")) << "old";
    ASSERT_TRUE(store.db()
                    .store_deployed_bundle(bundle("old", {{"a", plain(opt("app.txt"), 3)}, {"b", archive(opt("tree"))}}))
                    .has_value());
    configure({bundle("other", {{"f", plain(refused, 1)}})});
    run_deprovision_bundles(env.paths, store.db());
    EXPECT_FALSE(fs::exists(opt("app.txt"))) << refused;
    EXPECT_FALSE(fs::exists(opt("tree"))) << refused;
    EXPECT_FALSE(recorded("old"));
  }
}

// A dropped archive whose tree holds destinations of the current configuration
// (a file copied into it, another archive's folder) loses everything else and
// keeps those, so a live file is never absent for a pass.
TEST_F(BundleTest, DroppingAnArchiveKeepsTheCurrentDestinationsInsideIt) {
  for (const auto& dir : {"site/conf", "site/img", "site/vendor/lib"}) fs::create_directories(opt(dir));
  for (const auto& file : {"site/index.html", "site/img/a.png", "site/conf/old.conf", "site/vendor/lib/x.js"}) {
    std::ofstream(opt(file)) << "from the archive";
  }
  std::ofstream(opt("site/conf/live.conf")) << "live";
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("arch", {{"a", archive(opt("site"))}})).has_value());
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("conf", {{"c", plain(opt("site/conf/live.conf"), 4)}})).has_value());
  configure({bundle("conf", {{"c", plain(opt("site/conf/live.conf"), 4)}}),
             bundle("vendor", {{"v", archive(opt("site/vendor"))}})});
  test_support::LogCapture logs(Level::Debug);
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_EQ(test_support::read_file(opt("site/conf/live.conf")), "live");
  EXPECT_EQ(test_support::read_file(opt("site/vendor/lib/x.js")), "from the archive");
  for (const auto& gone : {"site/index.html", "site/img", "site/conf/old.conf"}) EXPECT_FALSE(fs::exists(opt(gone))) << gone;
  EXPECT_TRUE(logs.contains(Level::Debug, "Left " + opt("site").string() + " in place: it holds " +
                                              opt("site/conf/live.conf").string() + ", " + opt("site/vendor").string() +
                                              ", which the current configuration deploys"));
  EXPECT_FALSE(recorded("arch"));
  EXPECT_TRUE(recorded("conf"));
}

// As root the agent never writes through a link that a user other than root
// could have placed, along the destination or inside an unpacked tree. Each case
// builds its tree, deploys a plain file and an archive, and checks that the
// victim folder, where a planted link points, stays empty.
TEST_F(BundleTest, LinksAlongAndInsideADestination) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links away";
  download("f1", "hello");
  // Files only, no folder entries: tar makes the folders as it needs them.
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "top"}, {"pkg/skip/inner.txt", '0', "", "inner"}});
  const auto base = root.path() / "links";
  const auto victim = root.path() / "victim";
  const auto shared = base / "shared";
  const auto owned = base / "owned";  // root's alone
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // gives the folder to deploy into
    std::string refused_at;          // the link a refusal names; empty when deployed
    std::function<void(std::stop_token)> meanwhile = {};
    int passes = 2;
  };
  const auto link = [&](const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  const auto unpacked = [&](const fs::path& apps) {
    configure({bundle("b1", {{"pkg.tgz", archive(apps / "pkg")}})});
    provision();
    EXPECT_EQ(test_support::read_file(apps / "pkg/top.txt"), "top");
  };
  const std::vector<Case> cases = {
      {"a plain folder in a shared folder", [&] { fs::create_directories(shared / "apps"); return shared / "apps/site"; }, ""},
      {"root's link in a root-only folder is followed",
       [&] {
         fs::create_directories(base / "data/apps");
         link(base / "data/apps", owned / "apps", 0);
         return owned / "apps/site";
       },
       ""},
      {"root's relative link in a root-only folder is followed",
       [&] {
         fs::create_directories(base / "data/apps");
         link("../data/apps", owned / "apps", 0);
         return owned / "apps/site";
       },
       ""},
      {"root's link in a shared folder is refused",
       [&] { link(victim, shared / "apps", 0); return shared / "apps/site"; }, (shared / "apps").string()},
      {"another user's link in a root-only folder is refused",
       [&] { link(victim, owned / "apps", 65534); return owned / "apps/site"; }, (owned / "apps").string()},
      {"another user's link further up is refused",
       [&] { link(victim, owned / "up", 65534); return owned / "up/deeper/site"; }, (owned / "up").string()},
      {"a link where the archive has a folder is replaced",
       [&] {
         fs::create_directories(owned / "apps");
         unpacked(owned / "apps");
         fs::remove_all(owned / "apps/pkg/skip");
         link(victim, owned / "apps/pkg/skip", 65534);
         return owned / "apps";
       },
       ""},
      {"a link where the archive has a file is replaced",
       [&] {
         fs::create_directories(owned / "apps");
         unpacked(owned / "apps");
         fs::remove(owned / "apps/pkg/top.txt");
         std::ofstream(victim / "top.txt") << "victim";
         link(victim / "top.txt", owned / "apps/pkg/top.txt", 65534);
         return owned / "apps";
       },
       ""},
      {"a folder inside the tree swapped for a link during the passes",
       [&] {
         fs::create_directories(owned / "apps");
         unpacked(owned / "apps");
         link(victim, owned / "apps/pkg/skip.swap", 65534);
         return owned / "apps";
       },
       "",
       [&](std::stop_token stop) {
         const auto skip = owned / "apps/pkg/skip";
         const auto swap = owned / "apps/pkg/skip.swap";
         while (!stop.stop_requested()) {
           ::renameat2(AT_FDCWD, skip.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
           std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
       },
       200},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::remove_all(victim);
    fs::create_directories(victim);
    fs::create_directories(owned);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    (void)store.db().delete_deployed_bundle("b1");  // from the case before
    const auto apps = c.make();
    const auto victim_before = std::distance(fs::directory_iterator(victim), fs::directory_iterator());
    configure({bundle("b1", {{"pkg.tgz", archive(apps / "pkg")}, {"f1", plain(apps / "app.conf", 5)}})});
    test_support::LogCapture logs;
    {
      std::jthread meanwhile;
      if (c.meanwhile) meanwhile = std::jthread(c.meanwhile);
      for (int pass = 0; pass < c.passes; ++pass) provision();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), victim_before) << c.name;
    if (fs::exists(victim / "top.txt")) {
      EXPECT_EQ(test_support::read_file(victim / "top.txt"), "victim") << c.name;
    }
    if (!c.refused_at.empty()) {
      EXPECT_FALSE(recorded("b1")) << c.name;
      const auto names_the_link = [&](const std::string& message) {
        return message.starts_with("Failed provisioning bundle: Refused destination \"") &&
               message.find(util::quoted(c.refused_at) + " is a symbolic link") != std::string::npos;
      };
      EXPECT_TRUE(std::ranges::any_of(logs.messages(Level::Error), names_the_link)) << c.name;
      continue;
    }
    EXPECT_TRUE(recorded("b1")) << c.name;
    const auto placed = apps;
    EXPECT_EQ(test_support::read_file(placed / "app.conf"), "hello") << c.name;
    if (c.meanwhile) continue;  // the swap leaves either name in place
    EXPECT_EQ(test_support::read_file(placed / "pkg/top.txt"), "top") << c.name;
    EXPECT_EQ(test_support::read_file(placed / "pkg/skip/inner.txt"), "inner") << c.name;
    EXPECT_FALSE(fs::is_symlink(placed / "pkg/skip")) << c.name;
  }
}

// An archive's next version may hold a folder where its last one held a link:
// the link is replaced by the folder, never followed.
TEST_F(BundleTest, ALinkOfAnEarlierVersionOfTheArchiveIsNeverFollowed) {
  const auto elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const auto dest = opt("app");
  download_ustar("v1.tgz", {{"top/", '5', "", ""}, {"top/link", '2', elsewhere.string(), ""}});
  configure({bundle("b1", {{"v1.tgz", archive(dest)}})});
  provision();
  ASSERT_TRUE(fs::is_symlink(dest / "link"));
  download_ustar("v2.tgz", {{"top/", '5', "", ""}, {"top/link/file", '0', "", "new"}});
  configure({bundle("b1", {{"v2.tgz", archive(dest)}})});
  provision();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_EQ(test_support::read_file(dest / "link/file"), "new");
  EXPECT_TRUE(recorded("b1"));
}

// 40 files with `contents`, then `extra`: a move that fails is then seldom the
// first, whatever order the folder lists its entries in.
std::vector<Member> files_and(const std::string& contents, const std::vector<Member>& extra) {
  std::vector<Member> out;
  for (int i = 0; i < 40; ++i) out.push_back({"pkg/f" + std::to_string(i), '0', "", contents});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The distinct contents of those files in `dir`, in order.
std::string contents_of_files_in(const fs::path& dir) {
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) seen.insert(test_support::read_file(dir / ("f" + std::to_string(i))));
  std::string out;
  for (const auto& contents : seen) out += (out.empty() ? "" : " ") + contents;
  return out;
}

// A folder of the tree that holds something becomes a file or a link in the
// next version: the pass fails as tar would, and the rest of the tree stays the
// last version's, never half of each.
TEST_F(BundleTest, ANonEmptyFolderThatBecomesAFileOrALinkFailsThePassAndNothingMoves) {
  const auto dest = opt("app");
  for (const char type : {'0', '2'}) {
    fs::remove_all(dest);
    download_ustar("v1.tgz", files_and("v1", {{"pkg/conf/x", '0', "", "v1"}}));
    download_ustar("v2.tgz", files_and("v2", {{"pkg/conf", type, type == '2' ? "f0" : "", type == '2' ? "" : "v2"}}));
    configure({bundle("b1", {{"v1.tgz", archive(dest)}})});
    provision();
    ASSERT_EQ(contents_of_files_in(dest), "v1");
    configure({bundle("b1", {{"v2.tgz", archive(dest)}})});
    test_support::LogCapture logs;
    provision();
    EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Failed placing " + dest.string() +
                                                ": Directory not empty (os error 39)"))
        << type;
    EXPECT_EQ(contents_of_files_in(dest), "v1") << type;
    EXPECT_EQ(test_support::read_file(dest / "conf/x"), "v1") << type;
    EXPECT_TRUE(store.db().find_deployed_bundle("b1")->file_deploys().contains("v1.tgz")) << type;
  }
}

// A data partition mounted inside the destination, where the archive has
// entries: a rename cannot reach it, so the archive is refused whole, before
// anything is moved, with an error that names the mount point, at every pass.
// Left out of the archive (an excluded folder), the rest is placed as usual.
TEST_F(BundleTest, ATreeThatReachesIntoAMountPointIsRefusedWholeBeforeAnythingMoves) {
  const auto dest = opt("app");
  download_ustar("v1.tgz", files_and("v1", {{"pkg/data/d", '0', "", "v1"}}));
  download_ustar("v2.tgz", files_and("v2", {{"pkg/data/d", '0', "", "v2"}}));
  ASSERT_TRUE(provision_file_deploy(env, "v1.tgz", archive(dest)).value_or(false));
  const auto run = test_support::with_tmpfs_at(dest / "data", [&] {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
      auto placed = provision_file_deploy(env, "v2.tgz", archive(dest));
      out += (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + "\n";
      out += contents_of_files_in(dest) + (fs::is_empty(dest / "data") ? " and nothing in data" : " and something in data") + "\n";
    }
    auto placed = provision_file_deploy(env, "v2.tgz", archive(dest, {"data"}));
    out += (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + "\n";
    out += contents_of_files_in(dest) + (fs::is_empty(dest / "data") ? " and nothing in data" : " and something in data") + "\n";
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  const auto refused = "Failed placing " + dest.string() +
                       ": \"data\" in it is a mount point, which an archive is never placed across: nothing was moved\n" +
                       "v1 and nothing in data\n";
  EXPECT_EQ(run.output, refused + refused + "placed\nv2 and nothing in data\n");
  EXPECT_EQ(test_support::read_file(dest / "data/d"), "v1");  // under the mount, untouched
}

// A single file of the tree bind-mounted over (a configuration file the host
// provides): a rename cannot replace it, so the tree is refused whole, before
// anything moves, as for a folder that is a mount point, at every pass.
TEST_F(BundleTest, AFileOfTheTreeThatIsAMountPointRefusesTheTreeBeforeAnythingMoves) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  const auto dest = opt("app");
  download_ustar("v1.tgz", files_and("v1", {{"pkg/conf/app.conf", '0', "", "v1"}}));
  download_ustar("v2.tgz", files_and("v2", {{"pkg/conf/app.conf", '0', "", "v2"}}));
  ASSERT_TRUE(provision_file_deploy(env, "v1.tgz", archive(dest)).value_or(false));
  const auto host_file = root.path() / "host.conf";
  std::ofstream(host_file) << "host";
  fs::create_directories(root.path() / "scratch");
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&] {
    const auto over = dest / "conf/app.conf";
    if (::mount(host_file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind: ") + std::strerror(errno);
    }
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
      auto placed = provision_file_deploy(env, "v2.tgz", archive(dest));
      out += (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + "\n";
      out += contents_of_files_in(dest) + " and " + test_support::read_file(over) + "\n";
    }
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  const auto refused = "Failed placing " + dest.string() +
                       ": \"conf/app.conf\" in it is a mount point, which an archive is never placed across: nothing was moved\n" +
                       "v1 and host\n";
  EXPECT_EQ(run.output, refused + refused);
}

// A plain copy's destination that ends with a slash names a folder, never a
// file: refused with its reason, as the other destinations that cannot name a
// file are, and the bundles after it are still placed.
TEST_F(BundleTest, ACopyDestinationEndingWithASlashIsRefused) {
  download("f0", "first");
  download("f1", "hello");
  for (const auto& dest : {opt("conf.txt/"), opt("conf.txt//")}) {
    configure({bundle("bad", {{"f0", plain(opt("first"), 5)}, {"f1", plain(dest, 5)}}),
               bundle("good", {{"f1", plain(opt("good"), 5)}})});
    test_support::LogCapture logs;
    provision();
    EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: Refused destination " + util::quoted(dest.string()) +
                                                ": it ends with \"/\", which names a folder, not a file"))
        << dest;
    EXPECT_FALSE(fs::exists(opt("first")));
    EXPECT_FALSE(fs::exists(opt("conf.txt")));
    EXPECT_FALSE(recorded("bad"));
    EXPECT_EQ(test_support::read_file(opt("good")), "hello");
  }
}

// The names in `dir` that start with a dot.
std::string hidden_in(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".")) out += entry.path().filename().string() + " ";
  }
  return out;
}

// An archive whose destination is a mount point (a partition of its own) is
// unpacked without its private folder ever lying inside the destination, where
// a reader of the bundle would see it: it is looked at while tar runs. The
// tree is placed all the same, and a later version replaces it.
TEST_F(BundleTest, AMountPointDestinationNeverHoldsTheUnpacksOwnFolder) {
  const auto dest = opt("data");
  fs::create_directories(dest);
  download_ustar("v1.tgz", {{"pkg/top.txt", '0', "", "v1"}, {"pkg/sub/inner.txt", '0', "", "v1"}});
  download_ustar("v2.tgz", {{"pkg/top.txt", '0', "", "v2"}, {"pkg/sub/inner.txt", '0', "", "v1"}});
  const auto run = test_support::with_tmpfs_at(dest, [&] {
    std::string out;
    for (const auto* id : {"v1.tgz", "v2.tgz", "v2.tgz"}) {
      std::string seen;
      RunnerWithMeanwhile watching(runner, [&] { seen = hidden_in(dest); });
      auto pass_env = env;
      pass_env.runner = &watching;
      auto placed = provision_file_deploy(pass_env, id, archive(dest));
      out += (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + ", hidden inside while unpacking: [" +
             seen + "], " + test_support::read_file(dest / "top.txt") + " " + test_support::read_file(dest / "sub/inner.txt") +
             "\n";
    }
    return out + "hidden inside after: [" + hidden_in(dest) + "]";
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "placed, hidden inside while unpacking: [], v1 v1\n"
                        "placed, hidden inside while unpacking: [], v2 v1\n"
                        "placed, hidden inside while unpacking: [], v2 v1\n"
                        "hidden inside after: []");
}

// What a stage is, one rule for every sweep and every unpack: a folder named
// for the destination with the random letters the agent gives. A user's folder
// that only starts like one (upper-case letters) stays, with what it holds,
// when an unpack into the destination begins.
TEST_F(BundleTest, AnUnpackRemovesOnlyFoldersThatAreStages) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  const auto users = opt(".pkg.unpack-0123456789AB");
  const auto longer = opt(".pkg.unpack-0123456789abc");
  for (const auto& folder : {users, longer}) {
    fs::create_directories(folder);
    std::ofstream(folder / "user.txt") << "mine";
  }
  ASSERT_TRUE(provision_file_deploy(env, "pkg.tgz", archive(dest)).value_or(false));
  EXPECT_EQ(test_support::read_file(dest / "top.txt"), "top");
  for (const auto& folder : {users, longer}) EXPECT_EQ(test_support::read_file(folder / "user.txt"), "mine") << folder;
}


// The usual board: a read-only root with a writable data partition mounted on
// it. An archive meant for the partition is unpacked and placed, though the
// folder that holds the mount point cannot be written.
TEST_F(BundleTest, AMountPointDestinationUnderAReadOnlyFolderIsPlaced) {
  fs::create_directories(root.path() / "scratch");
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&]() -> std::string {
    const auto read_only = root.path() / "scratch/ro";
    fs::create_directories(read_only / "data");
    if (::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
        ::mount("tmpfs", (read_only / "data").c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    auto placed = provision_file_deploy(env, "pkg.tgz", archive(read_only / "data"), Recorded::no);
    return (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + ", top " +
           (fs::exists(read_only / "data/top.txt") ? test_support::read_file(read_only / "data/top.txt") : "missing");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "placed, top v1");
}

// A small root-like file system with a large data partition mounted on it: the
// archive meant for the partition never fills the small one while it unpacks.
TEST_F(BundleTest, AMountPointDestinationOnASmallParentFileSystemIsPlaced) {
  fs::create_directories(root.path() / "scratch");
  download_ustar("pkg.tgz", {{"pkg/big.bin", '0', "", std::string(3 << 20, 'x')}});
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&]() -> std::string {
    const auto small = root.path() / "scratch/small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0) return "mount small";
    fs::create_directories(small / "data");
    if (::mount("tmpfs", (small / "data").c_str(), "tmpfs", 0, "size=12m") != 0) return "mount data";
    const auto free_before = fs::space(small).available;
    uintmax_t free_after_tar = 0;
    struct AfterTar : platform::ProcessRunner {
      platform::ProcessRunner& real;
      std::function<void()> after;
      AfterTar(platform::ProcessRunner& r, std::function<void()> a) : real(r), after(std::move(a)) {}
      std::expected<platform::ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& extra_env) override {
        return real.run(argv, extra_env);
      }
      std::expected<platform::ProcessOutput, util::IoError> run_in(int dir_fd, const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& extra_env) override {
        auto ran = real.run_in(dir_fd, argv, extra_env);
        after();
        return ran;
      }
    } after_tar(runner, [&] { free_after_tar = fs::space(small).available; });
    auto pass_env = env;
    pass_env.runner = &after_tar;
    auto placed = provision_file_deploy(pass_env, "pkg.tgz", archive(small / "data"), Recorded::no);
    return (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + ", the small one " +
           (free_after_tar == free_before ? "untouched" : "written: " + std::to_string(free_after_tar / 1024) + " KiB free") +
           ", big.bin " + (fs::exists(small / "data/big.bin") ? std::to_string(fs::file_size(small / "data/big.bin")) : "missing");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "placed, the small one untouched, big.bin " + std::to_string(3 << 20));
}

// A mount point's archive is unpacked in the download folder first, which must
// hold its whole tree meanwhile: where it cannot, the error names the archive,
// the destination and the folder that ran out of room.
TEST_F(BundleTest, AMountPointsArchiveThatDoesNotFitTheDownloadFolderSaysWhichFolderRanOutOfRoom) {
  const auto dest = opt("data");
  fs::create_directories(dest);
  download_ustar("pkg.tgz", {{"pkg/big.bin", '0', "", std::string(3 << 20, 'x')}});
  const auto source = env.paths.download_dir / "pkg.tgz";
  const auto bytes = test_support::read_file(source);
  const auto run = test_support::with_tmpfs_at(dest, [&]() -> std::string {
    if (::mount("tmpfs", env.paths.download_dir.c_str(), "tmpfs", 0, "size=2m") != 0) return "mount";
    std::ofstream(source, std::ios::binary) << bytes;
    test_support::LogCapture logs(Level::Error);
    auto placed = provision_file_deploy(env, "pkg.tgz", archive(dest));
    std::string out = placed ? std::string(*placed ? "placed" : "not placed") : placed.error();
    for (const auto& message : logs.messages(Level::Error)) out += "\n" + message;
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "unpacking " + source.string() + " for " + dest.string() + " in " +
                            env.paths.download_dir.string() + ": No space left on device (os error 28)");
}

// A disk image (64 MiB, one byte written) placed into a mount point of 16 MiB:
// copied across with its holes, as tar unpacked it, it fits.
TEST_F(BundleTest, ASparseFileCopiedAcrossIntoAMountPointDestinationKeepsItsHoles) {
  const auto src = root.path() / "src/pkg";
  fs::create_directories(src);
  {
    util::UniqueFd fd(::open((src / "disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 32 << 20), 1);
  }
  auto made = runner.run(
      {"tar", "-czSf", (env.paths.download_dir / "img.tgz").string(), "-C", (root.path() / "src").string(), "pkg"});
  ASSERT_TRUE(made && made->success());
  const auto dest = opt("mnt");
  fs::create_directories(dest);
  const auto run = test_support::with_tmpfs_at(dest, [&]() -> std::string {
    if (::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=16m") != 0) return "mount";
    auto placed = provision_file_deploy(env, "img.tgz", archive(dest), Recorded::no);
    std::string bytes(64 << 20, '\0');
    std::ifstream(dest / "disk.img", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    struct stat status {};
    ::stat((dest / "disk.img").c_str(), &status);
    return (placed ? std::string(*placed ? "placed" : "not placed") : placed.error()) + ", size " +
           std::to_string(status.st_size) + ", the one byte " + (bytes[32 << 20] == 'x' ? "there" : "missing") +
           ", zeros elsewhere " + std::to_string(std::count(bytes.begin(), bytes.end(), '\0')) + ", at most 1 MiB on disk " +
           (status.st_blocks * 512 <= (1 << 20) ? "yes" : "no");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "placed, size " + std::to_string(64 << 20) + ", the one byte there, zeros elsewhere " +
                            std::to_string((64 << 20) - 1) + ", at most 1 MiB on disk yes");
}

// The start-up sweep of a mount-point destination removes only what a copy
// across, cut short, left: a user's folder named like such a copy stays,
// whether no copy was under way (the destination is merely configured) or one
// was, begun after the folder was made.
TEST_F(BundleTest, StartUpSweepOfAMountPointDestinationKeepsAUsersFolderNamedLikeACopy) {
  const auto dest = opt("data");
  fs::create_directories(dest);
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  for (const bool copy_under_way : {false, true}) {
    const auto run = test_support::with_tmpfs_at(dest, [&] {
      const auto users = dest / "logs/.db.unpack-202401011200";
      fs::create_directories(users);
      std::ofstream(users / "dump.sql") << "mine";
      struct stat made {};
      ::stat(users.c_str(), &made);
      while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
      if (copy_under_way && !mark_unpacking(env.paths, dest.string())) return std::string("not marked");
      if (copy_under_way && !mark_copying_across(env.paths, dest.string())) return std::string("not marked");
      if (!start_once()) return std::string("no start");
      return std::string(fs::exists(users / "dump.sql") ? "user folder kept" : "user folder removed") + ", top " +
             test_support::read_file(dest / "top.txt");
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, "user folder kept, top v1") << "copy under way: " << copy_under_way;
  }
}

// What the private copies under `dir` stand for ("sub/inner.txt" for
// "sub/.inner.txt.unpack-<letters>"), sorted, leaving out the paths of `users`.
std::string copies_under(const fs::path& dir, const std::set<fs::path>& users = {}) {
  std::set<std::string> copies;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(".")) continue;
    it.disable_recursion_pending();
    if (users.contains(it->path())) continue;
    const auto entry = name.substr(1, name.rfind(".unpack-") - 1);
    copies.insert((it->path().parent_path() / entry).lexically_relative(dir).string());
  }
  std::string out;
  for (const auto& copy : copies) out += (out.empty() ? "" : " ") + copy;
  return out;
}

// A copy across into a mount point that a crash cut short (the agent killed
// once its copies are made, at the first sync of one) leaves them beside their
// places. The start-up sweep removes them, and only names that the archive's
// own entries give, in the folders it holds: files of the same shape that the
// user wrote after the crash, in a folder the archive does not hold or under a
// name it has no entry for, stay. The sweep tells the copies by the stage they
// were made from, which the crash left in the download folder: this agent's,
// named for the destination, or an older agent's, named by its last name only.
// That one is used only where it is the only one of that name: with two, one
// may be another destination's of the same last name, whose entries may be a
// user's files here, and the copies stay.
TEST_F(BundleTest, StartUpSweepAfterACrashedCopyAcrossRemovesOnlyCopiesOfTheArchivesEntries) {
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"},
                             {"pkg/sub/inner.txt", '0', "", "v1"},
                             {"pkg/newdir/x.txt", '0', "", "v1"}});
  struct Route {
    std::string stage;
    std::string left;
  };
  int round = 0;
  for (const Route& route : {Route{"named for the destination", ""}, Route{"an older agent's", ""},
                             Route{"two older agents' of that name", "newdir sub/inner.txt top.txt"}}) {
    SCOPED_TRACE(route.stage);
    const auto dest = opt("r" + std::to_string(++round) + "/data");
    fs::create_directories(dest);
    configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
    const auto run = test_support::with_tmpfs_at(dest, [&]() -> std::string {
      fs::create_directories(dest / "sub");
      fs::create_directories(dest / "userdata");
      struct stat mount {};
      ::stat(dest.c_str(), &mount);
      const pid_t agent = ::fork();
      if (agent == 0) {
        auto crashing = env;
        crashing.syncs.file = [device = mount.st_dev](int fd) -> std::expected<void, util::IoError> {
          struct stat status {};
          if (::fstat(fd, &status) == 0 && status.st_dev == device) ::raise(SIGKILL);
          return util::sync_fd(fd);
        };
        (void)provision_file_deploy(crashing, "pkg.tgz", archive(dest));
        ::_exit(0);
      }
      int status = 0;
      if (::waitpid(agent, &status, 0) != agent || !WIFSIGNALED(status)) return "no crash";
      if (route.stage != "named for the destination") {
        // The stage renamed as an older agent named it: ".data.unpack-" and its letters.
        std::vector<fs::path> stages;
        for (const auto& entry : fs::directory_iterator(env.paths.download_dir)) {
          if (entry.path().filename().string().starts_with(".data.unpack-")) stages.push_back(entry.path());
        }
        if (stages.size() != 1) return "stages: " + std::to_string(stages.size());
        const auto name = stages[0].filename().string();
        const auto older = env.paths.download_dir / (".data.unpack-" + name.substr(name.size() - 12));
        fs::rename(stages[0], older);
        if (route.stage == "two older agents' of that name") {
          fs::copy(older, env.paths.download_dir / ".data.unpack-abcdefghijkl", fs::copy_options::recursive);
        }
      }
      const auto left = copies_under(dest);
      const std::set<fs::path> users{dest / "userdata/.cache.unpack-0123456789ab", dest / "sub/.cache.unpack-0123456789ab"};
      for (const auto& path : users) std::ofstream(path) << "mine";
      struct stat made {};
      ::stat((*users.rbegin()).c_str(), &made);
      while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
      if (!start_once()) return std::string("no start");
      std::string kept;
      for (const auto& path : users) kept += fs::exists(path) ? "kept " : "removed ";
      return "the crash left copies of [" + left + "], the first start [" + copies_under(dest, users) +
             "], the user's files " + kept + "top " + test_support::read_file(dest / "top.txt");
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, "the crash left copies of [newdir sub/inner.txt top.txt], the first start [" + route.left +
                              "], the user's files kept kept top v1");
  }
}

// The bytes of every file under `dir`, by name.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().string()] = test_support::read_file(entry.path());
  }
  return out;
}

// An unchanged pass (the archive unpacked again every tick, since a folder's
// size never matches) puts nothing on disk: no sync of a file, a folder or a
// file system (no marker written either), and the bundle's record, already
// stored, is not stored again (the database's files stay as they are). A
// change is still synced and stored.
TEST_F(BundleTest, AnUnchangedPassSyncsNothingAndStoresNothing) {
  download_ustar("pkg.tgz", files_and("v1", {}));
  download("f1", "hello");
  const auto dest = opt("pkg");
  const auto db_dir = root.path() / "db";
  fs::create_directories(db_dir);
  auto db = configdb::ConfigDb::open((db_dir / "config.db").string());
  ASSERT_TRUE(db.has_value());
  const auto pass = [&] { run_provision_bundles(env, **db); };
  v1::Config config;
  config.set_id("c1");
  *config.add_bundles() = bundle("b1", {{"pkg.tgz", archive(dest)}, {"f1", plain(opt("app.conf"), 5)}});
  ASSERT_TRUE((*db)->store_desired_config(config).has_value());
  ASSERT_TRUE((*db)->store_current_config_id(config.id()).has_value());
  pass();
  ASSERT_TRUE((*db)->find_deployed_bundle("b1").has_value());
  int syncs = 0;
  const auto count = [&](int) -> std::expected<void, util::IoError> {
    ++syncs;
    return {};
  };
  env.syncs = {count, count, count};
  const auto stored = files_under(db_dir);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(files_under(db_dir) == stored);
  EXPECT_EQ(test_support::read_file(dest / "f0"), "v1");

  download_ustar("pkg.tgz", files_and("v2", {}));
  pass();
  EXPECT_EQ(test_support::read_file(dest / "f0"), "v2");
  EXPECT_GT(syncs, 0);
}

// An archive's FIFO, and its device node, stay as they are at an unchanged
// pass, as its files do: nothing is synced (no marker written, no entry moved)
// and each keeps its inode. The device node is made only where mknod is
// permitted (as root), and tar makes it only there.
TEST_F(BundleTest, AnUnchangedPassLeavesAnArchivesFifoAndDeviceNodeAlone) {
  const auto src = root.path() / "src";
  const auto dest = opt("pkg");
  struct Case {
    std::string name;
    std::function<int(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0640); }},
      {"null", [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(src);
    fs::remove_all(dest);
    fs::create_directories(src / "pkg");
    std::ofstream(src / "pkg/top.txt") << "top";
    if (c.make(src / "pkg" / c.name) != 0) GTEST_SKIP() << "cannot make " << c.name << " here: " << std::strerror(errno);
    auto made = runner.run({"tar", "-czf", (env.paths.download_dir / "pkg.tgz").string(), "-C", src.string(), "pkg"});
    ASSERT_TRUE(made && made->success());
    env.syncs = {};
    configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
    provision();
    ASSERT_TRUE(recorded("b1")) << c.name;
    const auto placed = inode_of(dest / c.name);
    int syncs = 0;
    const auto count = [&](int) -> std::expected<void, util::IoError> {
      ++syncs;
      return {};
    };
    env.syncs = {count, count, count};
    for (int i = 0; i < 2; ++i) provision();
    EXPECT_EQ(syncs, 0) << c.name;
    EXPECT_EQ(inode_of(dest / c.name), placed) << c.name;
  }
}

// Records are kept by name, so bundles of one name in a configuration share
// one record, which holds what each of them placed: no unchanged pass finds it
// different and stores it again, and dropping the name removes all of them.
TEST_F(BundleTest, BundlesOfOneNameShareOneRecordThatAnUnchangedPassLeavesAlone) {
  download("f1", "first");
  download("f2", "second");
  const auto db_dir = root.path() / "db";
  fs::create_directories(db_dir);
  auto db = configdb::ConfigDb::open((db_dir / "config.db").string());
  ASSERT_TRUE(db.has_value());
  v1::Config config;
  config.set_id("c1");
  *config.add_bundles() = bundle("same", {{"f1", plain(opt("a.conf"), 5)}});
  *config.add_bundles() = bundle("same", {{"f2", plain(opt("b.conf"), 6)}});
  ASSERT_TRUE((*db)->store_desired_config(config).has_value());
  ASSERT_TRUE((*db)->store_current_config_id(config.id()).has_value());
  run_provision_bundles(env, **db);
  auto record = (*db)->find_deployed_bundle("same");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->file_deploys().size(), 2u);
  const auto stored = files_under(db_dir);
  for (int i = 0; i < 3; ++i) run_provision_bundles(env, **db);
  EXPECT_TRUE(files_under(db_dir) == stored);

  v1::Config dropped;
  dropped.set_id("c2");
  ASSERT_TRUE((*db)->store_desired_config(dropped).has_value());
  ASSERT_TRUE((*db)->store_current_config_id(dropped.id()).has_value());
  run_deprovision_bundles(env.paths, **db);
  EXPECT_FALSE(fs::exists(opt("a.conf")));
  EXPECT_FALSE(fs::exists(opt("b.conf")));
  EXPECT_FALSE((*db)->find_deployed_bundle("same").has_value());
}

// A stage that a crash left, where no marker names its destination (an
// unchanged pass writes none), is still found at the next start: beside the
// destinations of the current configuration and of the recorded bundles,
// whatever became of their bundles.
TEST_F(BundleTest, FirstPassFindsStagesWithoutAMarkerBesideKnownDestinations) {
  const auto stage = [&](const fs::path& dest) {
    const auto path = dest.parent_path() / ("." + dest.filename().string() + ".unpack-0123456789ab");
    fs::create_directories(path / "sub");
    std::ofstream(path / "sub/half") << "half";
    set_modified_hours_ago(path, 1);
    return path;
  };
  const auto current = stage(opt("live/pkg"));
  const auto dropped = stage(opt("old/pkg"));
  const auto unknown = stage(opt("other/pkg"));
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("old", {{"t", archive(opt("old/pkg"))}})).has_value());
  configure({bundle("live", {{"t", archive(opt("live/pkg"))}})});
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  env.clock = &clock;
  env.threads = &threads;
  BundleController controller(env, store.shared());
  ASSERT_TRUE(controller.start().has_value());
  threads.run(0);
  EXPECT_FALSE(fs::exists(current));
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::exists(unknown));
}

// An unpack of a recorded destination makes its stage without a marker, so
// after a crash only the record names that stage. When the configuration has
// dropped the bundle by the next start and the removal pass runs first, the
// stage goes all the same.
TEST_F(BundleTest, AStageOnlyARecordNamesGoesWhenTheRemovalPassRunsFirst) {
  const auto dest = opt("old/pkg");
  fs::create_directories(dest);
  std::ofstream(dest / "top.txt") << "top";
  const auto stage = dest.parent_path() / ".pkg.unpack-0123456789ab";
  fs::create_directories(stage / "sub");
  std::ofstream(stage / "sub/half") << "half";
  set_modified_hours_ago(stage, 1);
  ASSERT_TRUE(store.db().store_deployed_bundle(bundle("old", {{"t", archive(dest)}})).has_value());
  configure({});
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  env.clock = &clock;
  env.threads = &threads;
  BundleController controller(env, store.shared());
  ASSERT_TRUE(controller.start().has_value());
  ASSERT_EQ(threads.started(), 2u);
  threads.run(1);
  EXPECT_FALSE(recorded("old"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(stage));
  threads.run(0);
  EXPECT_FALSE(fs::exists(stage));
}

// A copy whose folder could not be synced stays at its destination with no
// record, to be copied again; when the configuration drops it before that
// pass, the removal pass removes it, since no record ever will.
TEST_F(BundleTest, ACopyKeptByAFailedSyncGoesWithTheConfigurationThatNamedIt) {
  download("f1", "hello");
  const auto dest = opt("conf/app.conf");
  const auto kept = opt("conf/kept.conf");
  fs::create_directories(opt("conf"));
  const auto folder = inode_of(opt("conf"));
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (inode_of(fd) == folder) return std::unexpected(util::IoError::from_errno(EIO));
    return {};
  };
  configure({bundle("b2", {{"f1", plain(kept, 5)}})});
  provision();
  configure({bundle("b1", {{"f1", plain(dest, 5)}})});
  provision();
  ASSERT_EQ(test_support::read_file(kept), "hello");
  ASSERT_EQ(test_support::read_file(dest), "hello");
  ASSERT_FALSE(recorded("b1"));
  configure({bundle("b2", {{"f1", plain(kept, 5)}})});
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(test_support::read_file(kept), "hello");  // still named: copied again later
  env.syncs = {};
  provision();
  EXPECT_TRUE(recorded("b2"));
}

// A copy that fails before its rename (here its destination's file system is
// full, at every pass) leaves the destination as it was: what stands there is
// the user's own file, which the agent never wrote, and dropping the bundle
// leaves it. Run in a child that mounts a small tmpfs at the destination's
// folder, with a configuration database of the child's own.
TEST_F(BundleTest, ACopyThatFailsBeforeItsRenameLeavesTheUsersFileWhenItsBundleIsDropped) {
  constexpr uint32_t kSize = 512 << 10;
  download("big", std::string(kSize, 'x'));
  fs::create_directories(root.path() / "scratch");
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&]() -> std::string {
    const auto etc = root.path() / "scratch/etc";
    fs::create_directories(etc);
    if (::mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount";
    const auto dest = etc / "app.conf";
    std::ofstream(dest) << "mine";
    test_support::ConfigStore own;
    v1::Config config;
    config.set_id("c1");
    *config.add_bundles() = bundle("b1", {{"big", plain(dest, kSize)}});
    own.make_current(config);
    test_support::LogCapture logs;
    for (int pass = 0; pass < 2; ++pass) run_provision_bundles(env, own.db());
    const bool full = logs.contains(Level::Error, "Failed provisioning bundle: No space left on device");
    own.make_current(v1::Config());
    run_deprovision_bundles(env.paths, own.db());
    return std::string(full ? "full" : "not full") + ", " + (fs::exists(dest) ? test_support::read_file(dest) : "gone") +
           ", " + (copy_unfinished(env.paths, dest.string()) ? "still marked" : "no mark");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "full, mine, no mark");
}

// A crash between a copy's mark and its rename leaves the mark, as an earlier
// agent's marks all are, with whatever stood at the destination: the copy is
// done again while the configuration names it (though the size matches), and
// a configuration without it leaves what stands there.
TEST_F(BundleTest, ACopyCutShortBeforeItsRenameIsDoneAgainButNeverRemoved) {
  download("f1", "hello");
  const auto dest = opt("conf/app.conf");
  fs::create_directories(opt("conf"));
  std::ofstream(dest) << "mine!";  // the deploy's size
  ASSERT_TRUE(mark_copying(env.paths, dest.string()).has_value());  // as the crashed run left it
  configure({});
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_EQ(test_support::read_file(dest), "mine!");
  EXPECT_FALSE(copy_unfinished(env.paths, dest.string()));

  ASSERT_TRUE(mark_copying(env.paths, dest.string()).has_value());
  configure({bundle("b1", {{"f1", plain(dest, 5)}})});
  provision();
  EXPECT_EQ(test_support::read_file(dest), "hello");
  EXPECT_FALSE(copy_unfinished(env.paths, dest.string()));
  EXPECT_TRUE(recorded("b1"));
}

// A copy whose agent is killed once its rename is done has put the agent's file
// at its destination with no record. Killed after the folder sync (its marks
// written, the bundle not yet recorded), a configuration without it takes that
// file away, as it does one whose folder sync failed. Killed inside the folder
// sync, only the mark set before the rename stands: on disk that cannot be told
// from a copy cut short before its rename, whose destination may hold a user's
// file, so the file stays (a stray file left beats a user's file removed). Run
// in a child that kills itself.
TEST_F(BundleTest, ACopyKilledAfterItsRenameGoesWhenItsBundleIsDroppedOnceItsFolderWasSynced) {
  struct Case {
    const char* name;
    bool in_folder_sync;
    bool removed;
  };
  for (const auto& [name, in_folder_sync, removed] : {Case{"killed after the folder sync", false, true},
                                                      Case{"killed inside the folder sync", true, false}}) {
    SCOPED_TRACE(name);
    download("f1", "hello");
    const auto dest = opt("conf/app.conf");
    fs::create_directories(opt("conf"));
    const auto folder = inode_of(opt("conf"));
    const pid_t pid = ::fork();
    if (pid == 0) {
      env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
        struct stat status {};
        if (in_folder_sync && ::fstat(fd, &status) == 0 && status.st_ino == folder) ::kill(::getpid(), SIGKILL);
        return {};
      };
      (void)provision_file_deploy(env, "f1", plain(dest, 5), Recorded::no);
      ::kill(::getpid(), SIGKILL);  // before any record
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(test_support::read_file(dest), "hello");  // the agent's copy, never recorded
    configure({});
    run_deprovision_bundles(env.paths, store.db());
    EXPECT_EQ(!fs::exists(dest), removed);
    EXPECT_FALSE(copy_unfinished(env.paths, dest.string()));
    fs::remove(dest);
  }
}

// A copy renamed into place and its folder synced, whose second mark cannot be
// written (the disk fails from then on), fails its pass: the bundle is not
// recorded, the copy stays marked to be done again, and the next pass copies
// and syncs it anew before recording the bundle.
TEST_F(BundleTest, ACopyWhoseRenamedMarkCannotBeWrittenFailsItsPassAndIsDoneAgain) {
  download("f1", "hello");
  const auto dest = opt("conf/app.conf");
  fs::create_directories(opt("conf"));
  const auto folder = inode_of(opt("conf"));
  bool failing = false;
  std::vector<ino_t> files;
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (inode_of(fd) == folder) failing = true;
    return {};
  };
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    if (failing) return std::unexpected(util::IoError::from_errno(EIO));
    files.push_back(inode_of(fd));
    return {};
  };
  configure({bundle("b1", {{"f1", plain(dest, 5)}})});
  test_support::LogCapture logs;
  provision();
  ASSERT_EQ(test_support::read_file(dest), "hello");
  EXPECT_TRUE(logs.contains(Level::Error, "Failed provisioning bundle: marking the copy to " + dest.string() +
                                              " as renamed: Input/output error (os error 5)"));
  EXPECT_FALSE(recorded("b1"));
  EXPECT_TRUE(copy_unfinished(env.paths, dest.string()));
  EXPECT_FALSE(copy_renamed(env.paths, dest.string()));

  env.syncs.folder = util::sync_fd;  // the disk works again
  failing = false;
  files.clear();
  provision();
  EXPECT_TRUE(std::ranges::find(files, inode_of(dest)) != files.end());  // copied and synced anew
  EXPECT_TRUE(recorded("b1"));
  EXPECT_FALSE(copy_unfinished(env.paths, dest.string()));
}

// A copy whose folder was synced stands in place and is not done again while
// another copy of its bundle fails before its rename at every pass (its file
// cannot be synced), so that the bundle's record is never stored: the copy
// keeps its inode and nothing of it is synced again. Unrecorded, it still goes
// when the configuration drops its bundle. Two bundles of one name share one
// record, and are placed in their order.
TEST_F(BundleTest, ACopyInPlaceIsNotDoneAgainWhileAnotherCopyOfItsBundleKeepsFailing) {
  download("good", "hello");
  download("bad", "refused!");
  const auto good = opt("good/app.conf");
  const auto bad = opt("bad/app.conf");
  fs::create_directories(opt("good"));
  const auto good_folder = inode_of(opt("good"));
  int good_syncs = 0;
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(util::IoError::last());
    if (status.st_size == 8) return std::unexpected(util::IoError::from_errno(EIO));  // the failing copy
    if (status.st_size == 5) ++good_syncs;
    return {};
  };
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (inode_of(fd) == good_folder) ++good_syncs;
    return {};
  };
  configure({bundle("b1", {{"good", plain(good, 5)}}), bundle("b1", {{"bad", plain(bad, 8)}})});
  provision();
  ASSERT_EQ(test_support::read_file(good), "hello");
  ASSERT_EQ(good_syncs, 2);
  ASSERT_FALSE(fs::exists(bad));
  ASSERT_FALSE(recorded("b1"));
  const auto placed = inode_of(good);
  good_syncs = 0;
  for (int pass = 0; pass < 2; ++pass) provision();
  EXPECT_EQ(good_syncs, 0);
  EXPECT_EQ(inode_of(good), placed);
  EXPECT_FALSE(recorded("b1"));

  configure({});
  run_deprovision_bundles(env.paths, store.db());
  EXPECT_FALSE(fs::exists(good));
  EXPECT_FALSE(copy_renamed(env.paths, good.string()));
}

// A copy renamed into place whose folder could not be synced goes with its
// dropped bundle though a record of another bundle cannot be read: what
// removes it is its mark, which needs no record.
TEST_F(BundleTest, ARenamedCopyGoesWhenItsBundleIsDroppedThoughARecordCannotBeRead) {
  download("f1", "hello");
  const auto dest = opt("conf/app.conf");
  fs::create_directories(opt("conf"));
  test_support::TempDir dir;
  {
    test_support::RawStore raw((dir.path() / "config.db").string(), true);
    raw.put("deployedBundles", "kbroken", "\xff\xff");
  }
  auto db = configdb::ConfigDb::open((dir.path() / "config.db").string());
  ASSERT_TRUE(db);
  const auto make_current = [&](const std::vector<v1::Bundle>& bundles, const std::string& id) {
    v1::Config config;
    config.set_id(id);
    for (const auto& b : bundles) *config.add_bundles() = b;
    ASSERT_TRUE((*db)->store_desired_config(config).has_value());
    ASSERT_TRUE((*db)->store_current_config_id(id).has_value());
  };
  const auto folder = inode_of(opt("conf"));
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (inode_of(fd) == folder) return std::unexpected(util::IoError::from_errno(EIO));
    return {};
  };
  make_current({bundle("b1", {{"f1", plain(dest, 5)}})}, "c1");
  run_provision_bundles(env, **db);
  ASSERT_EQ(test_support::read_file(dest), "hello");
  ASSERT_TRUE(copy_renamed(env.paths, dest.string()));
  make_current({}, "c2");
  run_deprovision_bundles(env.paths, **db);
  EXPECT_FALSE(fs::exists(dest));
}

// Two dropped bundles that both placed one destination, with a file bound over
// it: it is said to be left once in the pass. Run in a child with a private
// mount namespace and a configuration database of its own.
TEST_F(BundleTest, ADestinationOfTwoDroppedBundlesWithAFileBoundOverItIsSaidToBeLeftOnce) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  download("f1", "one");
  const auto host_file = root.path() / "host.conf";
  std::ofstream(host_file) << "host file";
  fs::create_directories(opt("conf"));
  fs::create_directories(root.path() / "scratch");
  const auto dest = opt("conf/shared.conf");
  const auto run = test_support::with_tmpfs_at(root.path() / "scratch", [&]() -> std::string {
    test_support::ConfigStore own;
    v1::Config config;
    config.set_id("c1");
    *config.add_bundles() = bundle("b1", {{"f1", plain(dest, 3)}});
    *config.add_bundles() = bundle("b2", {{"f1", plain(dest, 3)}});
    own.make_current(config);
    run_provision_bundles(env, own.db());
    if (!own.db().find_deployed_bundle("b1") || !own.db().find_deployed_bundle("b2")) return "not recorded";
    if (::mount(host_file.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind";
    own.make_current(v1::Config());
    test_support::LogCapture logs(Level::Info);
    run_deprovision_bundles(env.paths, own.db());
    const auto said = std::ranges::count_if(logs.messages(Level::Info), [&](const std::string& message) {
      return message.starts_with("Left " + dest.string() + " in place");
    });
    return std::to_string(said) + " said, " + test_support::read_file(dest);
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "1 said, host file");
}

// A destination that names the root, once "." and ".." are worked out, is
// refused as "/" is; so is one whose last component is "." or "..", which names
// its folder rather than an entry in it.
TEST(DestPath, OnlyPlainAbsolutePathsBelowTheRoot) {
  const std::string root = "it is the root directory";
  const std::string dot = "its last component is \".\"";
  const std::string dot_dot = "it holds a \"..\" component";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/app/x", ""},       {"/opt/..x/y", ""},      {"/opt/./x", ""},         {"/opt/x/", ""},
      {"/", root},              {"//", root},            {"/.", root},             {"/./", root},
      {"//./.", root},          {"/opt/..", root},       {"/opt/x/../..", root},   {"/opt/.", dot},
      {"/opt/./", dot},         {"/opt/x/.//", dot},     {"/opt/x/..", dot_dot},   {"/opt/../etc", dot_dot},
      {"", "it is not absolute"}, {"opt/x", "it is not absolute"}, {"/a\tb", "it holds a control character"},
      {std::string("/a\0b", 4), "it holds a control character"}};
  for (const auto& [dest, why] : cases) {
    const auto checked = check_dest_path(dest);
    if (why.empty()) {
      EXPECT_TRUE(checked.has_value()) << dest;
    } else {
      ASSERT_FALSE(checked.has_value()) << dest;
      EXPECT_EQ(checked.error(), "Refused destination " + util::quoted(dest) + ": " + why);
    }
  }
}

TEST(DestPath, AnArchiveDestinationIsOpenedOnlyAsAPlainDirectory) {
  test_support::TempDir dir;
  fs::create_directory(dir.path() / "dir");
  fs::create_symlink(dir.path() / "dir", dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir", ""},
      {"link", ": it is a symbolic link"},
      {"file", ": it is not a directory"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, refusal] : cases) {
    const auto path = (dir.path() / name).string();
    auto opened = open_archive_dest(path);
    if (refusal.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      struct stat given {};
      struct stat wanted {};
      ASSERT_EQ(::fstat(opened->dir.get(), &given), 0);
      ASSERT_EQ(::stat(path.c_str(), &wanted), 0);
      EXPECT_EQ(given.st_ino, wanted.st_ino);
      struct stat parent {};
      struct stat folder {};
      ASSERT_EQ(::fstat(opened->parent.get(), &parent), 0);
      ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
      EXPECT_EQ(parent.st_ino, folder.st_ino);
      EXPECT_EQ(opened->name, name);
    } else if (refusal.starts_with(":")) {
      EXPECT_EQ(opened.error(), "Refused destination " + util::quoted(path) + refusal);
    } else {
      EXPECT_EQ(opened.error(), refusal);
    }
  }
}

TEST(CommandText, EscapesEveryByteOutsidePrintableAscii) {
  EXPECT_EQ(command_text({"tar", "a b", "q\"'\\", "t\tr\rn\n", "caf\xc3\xa9", std::string("\0\x7f", 2)}),
            "\"tar\" \"a b\" \"q\\\"\\'\\\\\" \"t\\tr\\rn\\n\" \"caf\\xc3\\xa9\" \"\\x00\\x7f\"");
}

}  // namespace
// A data partition that is not mounted yet at a start (late at boot) keeps the
// mark of a copy across that a crash cut short, so that the next start with the
// partition up still removes what the copy left in it.
TEST_F(BundleTest, ACopyAcrossLeftWhileTheMountIsNotUpIsRemovedOnceItIs) {
  // The destination is bound from the same file system: only a mount id tells it.
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  const auto dest = opt("data");
  const auto backing = root.path() / "backing";
  const auto scratch = root.path() / "scratch";
  fs::create_directories(dest);
  fs::create_directories(backing);
  fs::create_directories(scratch);
  configure({bundle("b1", {{"missing.tgz", archive(dest)}})});  // never downloaded: no pass places anything
  const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
    const auto bind = [&] { return ::mount(backing.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
    if (!bind()) return "bind";
    if (!mark_copying_across(env.paths, dest.string())) return "not marked";
    // The stage the copy was made from stays in the download folder.
    const auto stage = env.paths.download_dir / (downloaded_stage_prefix(dest.string()) + "abcdefghijkl");
    fs::create_directories(stage / "sub");
    std::ofstream(stage / "sub/disk.img") << "image";
    const auto copy = dest / "sub/.disk.img.unpack-abcdefghijkl";
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << std::string(1 << 16, 'x');
    struct stat made {};
    ::stat(copy.c_str(), &made);
    while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
    if (::umount(dest.c_str()) != 0) return "umount";
    const auto start = [&] { start_once(); };
    start();  // boot with the data partition not mounted yet
    const bool marker_after_first = copy_across_began(env.paths, dest.string()).has_value();
    if (!bind()) return "bind again";
    start();  // next start, mount up
    return std::string("marker after first start: ") + (marker_after_first ? "kept" : "gone") +
           ", copy after second start: " + (fs::exists(backing / "sub/.disk.img.unpack-abcdefghijkl") ? "left" : "removed");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "marker after first start: kept, copy after second start: removed");
}


// The name of the mark in the download folder that tells a destination was
// placed across into a mount point, if one is there.
std::optional<fs::path> placed_across_mark(const fs::path& downloads) {
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (entry.path().filename().string().starts_with(".placed-across-")) return entry.path();
  }
  return std::nullopt;
}

// An archive placed into a partition's mount point whose bundle is dropped
// while the partition is not mounted (late at boot, a card taken out): what it
// placed is on the partition, and the folder is where the partition goes. Both
// stay, and so does the record, said once, however the destination looks then,
// until the partition is mounted again; the pass after that removes the files
// and keeps the folder. The routes: the plain one; the mount-point folder gone
// (an automounter removes it with the card, and makes it again when the card
// is back); the destination placed before the agent kept a mark of it (its
// archive unchanged since, so no pass writes one); and a pass that placed the
// archive again while the partition was out, into the bare folder, before the
// drop. The partition is a folder of a tmpfs bound on the destination.
TEST_F(BundleTest, AnArchiveDroppedWhileItsPartitionIsOutWaitsForItInEveryRoute) {
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}, {"pkg/sub/inner.txt", '0', "", "v1"}});
  struct Route {
    std::string name;
    std::string folder_while_out;
  };
  int round = 0;
  for (const Route& route : {Route{"unmounted, then mounted again", "kept"}, Route{"the folder removed with the card", "gone"},
                             Route{"placed before the mark was kept", "kept"}, Route{"placed again while out", "kept"}}) {
    SCOPED_TRACE(route.name);
    const auto dest = opt("data-" + std::to_string(++round));
    const auto scratch = root.path() / ("scratch-" + std::to_string(round));
    fs::create_directories(dest);
    fs::create_directories(scratch);
    const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
      const auto partition = scratch / "partition";
      fs::create_directories(partition);
      const auto mount = [&] { return ::mount(partition.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
      if (!mount()) return "bind";
      test_support::ConfigStore own;
      v1::Config config;
      *config.add_bundles() = bundle("b1", {{"pkg.tgz", archive(dest)}});
      own.make_current(config);
      run_provision_bundles(env, own.db());
      if (!own.db().find_deployed_bundle("b1")) return "not placed";
      if (route.name == "placed before the mark was kept") {
        const auto mark = placed_across_mark(env.paths.download_dir);
        if (!mark) return "no mark";
        fs::remove(*mark);
        run_provision_bundles(env, own.db());  // unchanged
      }
      if (::umount(dest.c_str()) != 0) return "umount";
      if (route.name == "the folder removed with the card") fs::remove(dest);
      if (route.name == "placed again while out") run_provision_bundles(env, own.db());
      own.make_current(v1::Config());
      std::string out;
      const auto state = [&](const std::string& when) {
        const auto entries = std::distance(fs::recursive_directory_iterator(partition), fs::recursive_directory_iterator());
        out += when + ": " + (own.db().find_deployed_bundle("b1") ? "recorded" : "not recorded") + ", folder " +
               (fs::is_directory(dest) ? "kept" : "gone") + ", the partition holds " + std::to_string(entries) + "\n";
      };
      test_support::LogCapture logs(Level::Info);
      BundleRemoval removal(env.paths);
      for (int pass = 0; pass < 2; ++pass) {
        removal.run(own.db());
        state("not mounted");
      }
      fs::create_directories(dest);
      if (!mount()) return out + "bind again";
      removal.run(own.db());
      state("mounted again");
      removal.run(own.db());
      if (::umount(dest.c_str()) != 0) return out + "umount again";
      state("after");
      for (const auto& record : logs.records()) out += record.message + "\n";
      return out;
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    const auto out = "not mounted: recorded, folder " + route.folder_while_out + ", the partition holds 3\n";
    EXPECT_EQ(run.output, out + out +
                              "mounted again: not recorded, folder kept, the partition holds 0\n"
                              "after: not recorded, folder kept, the partition holds 0\n"
                              "Failed removing directory " + dest.string() +
                              ": it is no mount point now, as it was when the archive was placed on the file system "
                              "mounted there; what the archive placed is removed once that is mounted again\n");
  }
}

// A partition's archive placed before the agent kept a mark of that (by an
// older agent, unchanged since, so no pass copies across again) gets its mark
// from the first pass that finds it in place, with one write; the passes after
// write nothing.
TEST_F(BundleTest, APartitionsArchivePlacedWithoutAMarkGetsItFromOnePassAndNoneAfter) {
  const auto dest = opt("data");
  fs::create_directories(dest);
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  const auto run = test_support::with_tmpfs_at(dest, [&]() -> std::string {
    test_support::ConfigStore own;
    v1::Config config;
    *config.add_bundles() = bundle("b1", {{"pkg.tgz", archive(dest)}});
    own.make_current(config);
    run_provision_bundles(env, own.db());
    const auto mark = placed_across_mark(env.paths.download_dir);
    if (!mark) return "not marked";
    fs::remove(*mark);
    int syncs = 0;
    const auto count = [&](int) -> std::expected<void, util::IoError> {
      ++syncs;
      return {};
    };
    auto counted = env;
    counted.syncs = {count, count, count};
    std::string out;
    for (int pass = 0; pass < 3; ++pass) {
      syncs = 0;
      run_provision_bundles(counted, own.db());
      out += std::string(out.empty() ? "" : "; ") + (placed_across_mark(env.paths.download_dir) ? "marked" : "unmarked") +
             ", " + (syncs > 0 ? "written" : "nothing written");
    }
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "marked, written; marked, nothing written; marked, nothing written");
}

// A copy across cut short into the partition at /opt/b/data, whose start found
// it not mounted, keeps the stage that tells what the copy left. Another
// destination of the same last name (/opt/a/data, a mount point too) has stages
// of the same names in the download folder; placing it, or sweeping after its
// own cut-short copy, must neither drop that stage nor take it for its own: the
// copy left in b goes once b is mounted again, and a file of the user's in a
// whose name only b's archive gives stays.
TEST_F(BundleTest, StagesKeptForAPartitionNotMountedAreNeitherDroppedNorUsedByAnotherDestinationOfTheSameName) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  int round = 0;
  for (const std::string route : {"a placed", "a's own copy across cut short"}) {
    SCOPED_TRACE(route);
    const auto top = opt("r" + std::to_string(++round));
    const auto a = top / "a/data";
    const auto b = top / "b/data";
    const auto scratch = top / "scratch";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(scratch);
    configure({bundle("b1", {{"missing-a.tgz", archive(a)}, {"missing-b.tgz", archive(b)}})});  // never downloaded
    const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
      fs::create_directories(scratch / "pa");
      fs::create_directories(scratch / "pb");
      const auto bind = [&](const fs::path& from, const fs::path& to) {
        return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
      };
      if (!bind(scratch / "pa", a) || !bind(scratch / "pb", b)) return "bind";
      const auto settle = [](const fs::path& path) {
        struct stat made {};
        ::stat(path.c_str(), &made);
        while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
      };
      // b: a copy across cut short, its stage in the download folder and its copy in b.
      if (!mark_copying_across(env.paths, b.string())) return "not marked";
      const auto b_stage = env.paths.download_dir / (downloaded_stage_prefix(b.string()) + "bbbbbbbbbbbb");
      fs::create_directories(b_stage);
      std::ofstream(b_stage / "config") << "b's";
      std::ofstream(b / ".config.unpack-bbbbbbbbbbbb") << "b's copy";
      settle(b / ".config.unpack-bbbbbbbbbbbb");
      if (::umount(b.c_str()) != 0) return "umount";
      const auto start = [&] { start_once(); };
      start();  // b's partition not mounted: its stage stays
      std::string out = std::string("b's stage after the first start: ") + (fs::exists(b_stage) ? "kept" : "gone");
      const auto user = a / ".config.unpack-0123456789ab";
      if (route == "a placed") {
        auto placed = provision_file_deploy(env, "pkg.tgz", archive(a));
        if (!placed || !*placed) return out + ", a not placed";
        out += std::string(", after placing a: ") + (fs::exists(b_stage) ? "kept" : "gone");
      } else {
        // a's stage holds only top.txt; the user's file is named as a copy of b's config.
        if (!mark_copying_across(env.paths, a.string())) return "not marked a";
        const auto a_stage = env.paths.download_dir / (downloaded_stage_prefix(a.string()) + "aaaaaaaaaaaa");
        fs::create_directories(a_stage);
        std::ofstream(a_stage / "top.txt") << "a's";
        std::ofstream(user) << "mine";
        settle(user);
      }
      if (!bind(scratch / "pb", b)) return out + ", bind again";
      start();
      out += std::string(", b's copy after the next start: ") +
             (fs::exists(scratch / "pb/.config.unpack-bbbbbbbbbbbb") ? "left" : "removed");
      if (route != "a placed") out += std::string(", the user's file in a: ") + (fs::exists(user) ? "kept" : "removed");
      return out;
    });
    for (const auto& entry : fs::directory_iterator(env.paths.download_dir)) {
      if (entry.path().filename().string().starts_with(".")) fs::remove_all(entry.path());
    }
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, route == "a placed"
                              ? "b's stage after the first start: kept, after placing a: kept, b's copy after the next start: removed"
                              : "b's stage after the first start: kept, b's copy after the next start: removed, the user's file in a: kept");
  }
}

// A mount point's archive unpacked in a download folder with no room: where
// the folder is full before the unpack begins (no inode, or no block left),
// the error still names the folder; where it fills up just as tar starts but
// tar fails on an archive it cannot read, the failure is tar's, not the
// folder's.
TEST_F(BundleTest, AnUnpackInAFullDownloadFolderSaysWhatFailed) {
  const auto dest = opt("data");
  fs::create_directories(dest);
  const auto source = env.paths.download_dir / "pkg.tgz";
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  const auto good = test_support::read_file(source);
  const auto no_room = "unpacking " + source.string() + " for " + dest.string() + " in " +
                       env.paths.download_dir.string() + ": No space left on device (os error 28)";
  const auto fill_inodes = [&] {
    for (int i = 0; std::ofstream(env.paths.download_dir / ("f" + std::to_string(i))).good(); ++i) {
    }
  };
  const auto fill_blocks = [&] {
    std::ofstream filler(env.paths.download_dir / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size()).flush().good()) {
    }
  };
  struct Case {
    std::string name;
    std::string options;
    std::string bytes;
    std::function<void()> before, as_tar_starts;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no inode left before", "size=2m,nr_inodes=64", good, fill_inodes, nullptr, no_room},
      {"no block left before", "size=1m", good, fill_blocks, nullptr, no_room},
      {"no block left as tar starts, archive unreadable", "size=1m", std::string(4096, 'z'), nullptr, fill_blocks,
       "not placed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = test_support::with_tmpfs_at(dest, [&]() -> std::string {
      if (::mount("tmpfs", env.paths.download_dir.c_str(), "tmpfs", 0, c.options.c_str()) != 0) return "mount";
      std::ofstream(source, std::ios::binary) << c.bytes;
      if (c.before) c.before();
      RunnerWithMeanwhile filling(runner, c.as_tar_starts ? c.as_tar_starts : [] {});
      auto run_env = env;
      run_env.runner = &filling;
      auto placed = provision_file_deploy(run_env, "pkg.tgz", archive(dest));
      return placed ? std::string(*placed ? "placed" : "not placed") : placed.error();
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, c.expected);
  }
}

}  // namespace brenvo_agent::controller::bundle

namespace brenvo_agent::controller::bundle {
namespace {

// An archive whose copy across into a partition fails for room (its bundle
// never recorded) and is then dropped leaves no mark behind; and a mark that
// stands there anyway (an older agent wrote it before its first copy across)
// goes once a tree is placed at that path as a plain folder (the partition
// gone for good), which no record names. Either way the later archive placed
// there is removed when its own bundle is dropped, instead of waiting for a
// mount that never comes.
TEST_F(BundleTest, AFailedCopyAcrossOfABundleNeverRecordedLeavesNoMarkThatHoldsUpALaterRemoval) {
  download_ustar("big.tgz", {{"pkg/big.bin", '0', "", std::string(512 << 10, 'x')}});
  download_ustar("small.tgz", {{"pkg/top.txt", '0', "", "v1"}});
  int round = 0;
  for (const std::string route : {"this agent's failed copy", "a mark an older agent left"}) {
    SCOPED_TRACE(route);
    const auto scratch = root.path() / ("scratch-" + std::to_string(++round));
    fs::create_directories(scratch);
    const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
      const auto dest = scratch / "data";
      fs::create_directories(dest);
      if (::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount";
      test_support::ConfigStore own;
      v1::Config config;
      *config.add_bundles() = bundle("b1", {{"big.tgz", archive(dest)}});
      own.make_current(config);
      run_provision_bundles(env, own.db());
      std::string out = own.db().find_deployed_bundle("b1") ? "b1 recorded" : "b1 not recorded";
      own.make_current(v1::Config());
      BundleRemoval removal(env.paths);
      removal.run(own.db());
      if (::umount(dest.c_str()) != 0) return out + ", umount";
      out += placed_across_mark(env.paths.download_dir) ? ", mark left" : ", no mark";
      if (route == "a mark an older agent left" && !mark_placed_across(env.paths, dest.string())) return out + ", not marked";
      v1::Config later;
      *later.add_bundles() = bundle("b2", {{"small.tgz", archive(dest)}});
      own.make_current(later);
      run_provision_bundles(env, own.db());
      out += own.db().find_deployed_bundle("b2") ? ", b2 recorded" : ", b2 not recorded";
      own.make_current(v1::Config());
      removal.run(own.db());
      removal.run(own.db());
      out += std::string(", b2 dropped: ") + (own.db().find_deployed_bundle("b2") ? "recorded" : "not recorded") + ", " +
             (fs::exists(dest / "top.txt") ? "its file stays" : "its file gone");
      return out;
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, "b1 not recorded, no mark, b2 recorded, b2 dropped: not recorded, its file gone");
  }
}

// A copy across into a partition cut short by an older agent, which named its
// stage in the download folder by the destination's last name only: the
// start-up sweep tells the copies by that stage. Where the partition is not
// mounted at the first start, the mark stays, and so must that stage, through
// the start and through removal passes that drop another destination of the
// same last name, so that the start once it is mounted removes the copy.
TEST_F(BundleTest, AnOlderAgentsStageOfACopyAcrossWaitingForItsMountStaysUntilItIsMounted) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  int round = 0;
  for (const std::string route : {"starts only", "a dropped archive of that last name between"}) {
    SCOPED_TRACE(route);
    const auto top = opt("r" + std::to_string(++round));
    const auto dest = top / "data";
    const auto backing = top / "backing";
    const auto scratch = top / "scratch";
    fs::create_directories(dest);
    fs::create_directories(backing);
    fs::create_directories(scratch);
    configure({bundle("b1", {{"missing.tgz", archive(dest)}})});  // never downloaded
    const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
      const auto bind = [&] { return ::mount(backing.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
      if (!bind()) return "bind";
      if (!mark_copying_across(env.paths, dest.string())) return "not marked";
      const auto stage = env.paths.download_dir / ".data.unpack-abcdefghijkl";  // an older agent's name
      fs::create_directories(stage);
      std::ofstream(stage / "disk.img") << "image";
      const auto copy = dest / ".disk.img.unpack-abcdefghijkl";
      std::ofstream(copy) << "half";
      struct stat made {};
      ::stat(copy.c_str(), &made);
      while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
      if (::umount(dest.c_str()) != 0) return "umount";
      const auto start = [&] { start_once(); };
      start();  // the partition not mounted yet
      if (route != "starts only") {
        // An archive to another folder named data, dropped before it was ever placed.
        if (!mark_unpacking(env.paths, (top / "other/data").string())) return "not marked other";
        run_deprovision_bundles(env.paths, store.db());
      }
      std::string out = std::string("stage while out: ") + (fs::exists(stage) ? "kept" : "gone");
      if (!bind()) return out + ", bind again";
      start();
      return out + ", copy once mounted: " + (fs::exists(backing / ".disk.img.unpack-abcdefghijkl") ? "left" : "removed");
    });
    BRENVO_SKIP_IF(run.skipped);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, "stage while out: kept, copy once mounted: removed");
    for (const auto& entry : fs::directory_iterator(env.paths.download_dir)) {
      if (entry.path().filename().string().starts_with(".")) fs::remove_all(entry.path());
    }
  }
}

// A partition's archive, recorded, is placed again into the bare folder while
// the partition is out, by a pass that cannot read the records (another
// bundle's record is undecodable; that pass stores it anew). Dropped while the
// partition is still out, its record and folder must stay until it is mounted
// again, and what it placed there then goes.
TEST_F(BundleTest, APartitionsArchivePlacedAgainWhileOutByAPassThatCannotReadTheRecordsStillWaitsForIt) {
  download_ustar("pkg.tgz", {{"pkg/top.txt", '0', "", "v1"}, {"pkg/sub/inner.txt", '0', "", "v1"}});
  download("f1", "hello");
  const auto dest = opt("data");
  const auto scratch = root.path() / "scratch";
  fs::create_directories(dest);
  fs::create_directories(scratch);
  test_support::TempDir dir;
  const auto db_path = (dir.path() / "config.db").string();
  const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
    const auto partition = scratch / "partition";
    fs::create_directories(partition);
    const auto mount = [&] { return ::mount(partition.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
    if (!mount()) return "bind";
    const auto b1 = bundle("b1", {{"pkg.tgz", archive(dest)}});
    const auto b2 = bundle("b2", {{"f1", plain(scratch / "app.conf", 5)}});
    const auto with_db = [&](const std::function<void(configdb::ConfigDb&)>& body) {
      auto db = configdb::ConfigDb::open(db_path);
      if (db) body(**db);
    };
    const auto make_current = [](configdb::ConfigDb& db, const std::vector<v1::Bundle>& bundles, const std::string& id) {
      v1::Config config;
      config.set_id(id);
      for (const auto& b : bundles) *config.add_bundles() = b;
      (void)db.store_desired_config(config);
      (void)db.store_current_config_id(id);
    };
    bool placed = false;
    with_db([&](configdb::ConfigDb& db) {
      make_current(db, {b1, b2}, "c1");
      run_provision_bundles(env, db);
      placed = db.find_deployed_bundle("b1").has_value() && db.find_deployed_bundle("b2").has_value();
    });
    if (!placed) return "not placed";
    if (::umount(dest.c_str()) != 0) return "umount";
    {
      test_support::RawStore raw(db_path, true);
      raw.put("deployedBundles", "kb2", "\xff\xff");
    }
    std::string out;
    with_db([&](configdb::ConfigDb& db) {
      run_provision_bundles(env, db);  // cannot read the records; stores b1 and b2 anew
      make_current(db, {b2}, "c2");
      BundleRemoval removal(env.paths);
      removal.run(db);
      removal.run(db);
      out = std::string("while out: ") + (db.find_deployed_bundle("b1") ? "recorded" : "not recorded") + ", folder " +
            (fs::is_directory(dest) ? "kept" : "gone");
      fs::create_directories(dest);
      if (!mount()) {
        out += ", bind again";
        return;
      }
      removal.run(db);
      const auto entries = std::distance(fs::recursive_directory_iterator(partition), fs::recursive_directory_iterator());
      out += ", once mounted again the partition holds " + std::to_string(entries);
    });
    return out;
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "while out: recorded, folder kept, once mounted again the partition holds 0");
}

// An unpack whose folder sync failed stays marked, so that the next unpack
// into that destination syncs what it placed though it is in place. Dropped
// before it was recorded and configured again, its archive is still unpacked
// into a tree nothing has synced: the unpack that records it must sync it.
TEST_F(BundleTest, AnUnpackWhoseFolderSyncFailedSyncsItsTreeWhenItsBundleIsDroppedAndConfiguredAgain) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  fs::create_directories(dest);
  const auto failing_folder = inode_of(dest);
  bool failing = true;
  std::set<ino_t> synced;
  bool file_system = false;
  env.syncs.file = [&](int fd) -> std::expected<void, util::IoError> {
    synced.insert(inode_of(fd));
    return {};
  };
  env.syncs.folder = [&](int fd) -> std::expected<void, util::IoError> {
    if (failing && inode_of(fd) == failing_folder) return std::unexpected(util::IoError::from_errno(EIO));
    synced.insert(inode_of(fd));
    return {};
  };
  env.syncs.file_system = [&](int) -> std::expected<void, util::IoError> {
    file_system = !failing;
    return {};
  };
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  provision();
  ASSERT_FALSE(recorded("b1"));
  ASSERT_EQ(test_support::read_file(dest / "top.txt"), "top");
  configure({});
  run_deprovision_bundles(env.paths, store.db());
  failing = false;
  synced.clear();
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  provision();
  ASSERT_TRUE(recorded("b1"));
  for (const auto& placed : {dest / "top.txt", dest / "skip/inner.txt", dest / "skip", dest}) {
    EXPECT_TRUE(file_system || synced.contains(inode_of(placed))) << placed;
  }
}


// A pass that cannot read the records, killed once tar has unpacked an archive
// into its stage beside a destination no record names, while a configuration
// that drops that archive has come in: the start-up sweep must still find that
// stage, though neither the configuration nor a record names its destination.
TEST_F(BundleTest, AStageLeftByAPassThatCannotReadTheRecordsIsSweptOnceItsArchiveIsDropped) {
  download_archive("pkg.tgz");
  const auto dest = opt("pkg");
  test_support::TempDir dir;
  const auto db_path = (dir.path() / "config.db").string();
  const auto make_current = [](configdb::ConfigDb& db, const std::vector<v1::Bundle>& bundles, const std::string& id) {
    v1::Config config;
    config.set_id(id);
    for (const auto& b : bundles) *config.add_bundles() = b;
    return db.store_desired_config(config).has_value() && db.store_current_config_id(id).has_value();
  };
  {
    auto db = configdb::ConfigDb::open(db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(make_current(**db, {bundle("b1", {{"pkg.tgz", archive(dest)}})}, "c1"));
  }
  {
    test_support::RawStore raw(db_path, true);
    raw.put("deployedBundles", "kb2", "\xff\xff");  // another bundle's record, undecodable
  }
  // tar runs whole; the agent dies before it returns, once the next
  // configuration is stored.
  struct KilledAfterTar : platform::ProcessRunner {
    platform::ProcessRunner& real;
    std::function<void()> then;
    KilledAfterTar(platform::ProcessRunner& r, std::function<void()> t) : real(r), then(std::move(t)) {}
    std::expected<platform::ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                             const std::vector<std::string>& extra_env) override {
      return real.run(argv, extra_env);
    }
    std::expected<platform::ProcessOutput, util::IoError> run_in(int dir_fd, const std::vector<std::string>& argv,
                                                                const std::vector<std::string>& extra_env) override {
      auto ran = real.run_in(dir_fd, argv, extra_env);
      then();
      ::raise(SIGKILL);
      return ran;
    }
  };
  const pid_t agent = ::fork();
  if (agent == 0) {
    auto db = configdb::ConfigDb::open(db_path);
    if (!db) ::_exit(1);
    KilledAfterTar killed(runner, [&] { (void)make_current(**db, {}, "c2"); });
    auto crashing = env;
    crashing.runner = &killed;
    run_provision_bundles(crashing, **db);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto left = hidden_in(opt(""));
  ASSERT_TRUE(left.starts_with(".pkg.unpack-")) << left;  // what the crash left
  struct stat made {};
  ASSERT_EQ(::stat(opt(left.substr(0, left.size() - 1)).c_str(), &made), 0);
  while (util::file_stamp_now() <= util::time_point_of(made.st_mtim)) std::this_thread::yield();

  auto db = configdb::ConfigDb::open(db_path);
  ASSERT_TRUE(db);
  test_support::OnePassClock clock;
  test_support::RecordingThreads threads;
  auto start_env = env;
  start_env.clock = &clock;
  start_env.threads = &threads;
  BundleController controller(start_env, *db);
  ASSERT_TRUE(controller.start().has_value());
  threads.run(0);
  EXPECT_EQ(hidden_in(opt("")), "");
}


// A copy across waits for its partition with the stage it was made from, named
// for its destination. An older agent's stage in the download folder, named by
// that last name only, is then never what tells that copy across what it left;
// the sweep for another destination of that last name must not keep it for as
// long as the partition stays out.
TEST_F(BundleTest, AnOlderAgentsStageIsNotKeptForACopyAcrossThatWaitsWithAStageOfItsOwn) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  const auto waiting = opt("a/data");
  const auto other = opt("b/data");
  const auto backing = opt("backing");
  const auto scratch = opt("scratch");
  for (const auto& folder : {waiting, other, backing, scratch}) fs::create_directories(folder);
  configure({bundle("b1", {{"missing.tgz", archive(waiting)}}), bundle("b2", {{"missing.tgz", archive(other)}})});
  const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
    const auto bind = [&] { return ::mount(backing.c_str(), waiting.c_str(), nullptr, MS_BIND, nullptr) == 0; };
    if (!bind()) return "bind";
    if (!mark_copying_across(env.paths, waiting.string())) return "not marked";
    const auto own = env.paths.download_dir / (downloaded_stage_prefix(waiting.string()) + "abcdefghijkl");
    fs::create_directories(own);
    std::ofstream(own / "disk.img") << "image";
    const auto older = env.paths.download_dir / ".data.unpack-mnopqrstuvwx";  // an older agent's name
    fs::create_directories(older);
    std::ofstream(older / "big.img") << "an older agent's tree";
    const auto copy = waiting / ".disk.img.unpack-abcdefghijkl";
    std::ofstream(copy) << "half";
    struct stat made {};
    ::stat(copy.c_str(), &made);
    while (util::file_stamp_now() <= util::time_point_of(made.st_ctim)) std::this_thread::yield();
    if (::umount(waiting.c_str()) != 0) return "umount";
    const auto start = [&] { start_once(); };
    start();  // the partition not mounted
    start();
    std::string out = std::string("older stage while out: ") + (fs::exists(older) ? "kept" : "gone") +
                      ", own stage: " + (fs::exists(own) ? "kept" : "gone");
    if (!bind()) return out + ", bind again";
    start();
    return out + ", copy once mounted: " + (fs::exists(backing / ".disk.img.unpack-abcdefghijkl") ? "left" : "removed");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "older stage while out: gone, own stage: kept, copy once mounted: removed");
}

// A copy across cut short in an earlier run can only have left copies made
// before this run started. Once a partition mounted late is copied across in a
// pass, a file a user wrote there after the start is never one of them, even
// where it has the shape of a copy's name for an entry of the archive.
TEST_F(BundleTest, APartitionMountedLateKeepsAUsersFileWrittenAfterTheStart) {
  BRENVO_SKIP_IF(no_mount_ids(root.path()));
  download_archive("pkg.tgz");
  const auto dest = opt("data");
  const auto scratch = opt("scratch");
  for (const auto& folder : {dest, scratch}) fs::create_directories(folder);
  configure({bundle("b1", {{"pkg.tgz", archive(dest)}})});
  const auto run = test_support::with_tmpfs_at(scratch, [&]() -> std::string {
    const auto backing = scratch / "partition";
    fs::create_directories(backing);
    const auto bind = [&] { return ::mount(backing.c_str(), dest.c_str(), nullptr, MS_BIND, nullptr) == 0; };
    // What a crash in an earlier run leaves: the mark and the stage it copied from.
    if (!mark_copying_across(env.paths, dest.string())) return "not marked";
    const auto stage = env.paths.download_dir / (downloaded_stage_prefix(dest.string()) + "abcdefghijkl");
    fs::create_directories(stage);
    std::ofstream(stage / "top.txt") << "top";
    const auto start = [&] { start_once(); };
    start();  // the partition not mounted yet
    const auto started = std::chrono::system_clock::now();
    while (util::file_stamp_now() <= started) std::this_thread::yield();
    const auto users = backing / ".top.txt.unpack-0123456789ab";
    std::ofstream(users) << "the user's";
    if (!bind()) return "bind";
    provision();  // a pass of the same run, once it is mounted
    return std::string("user's file written after the start: ") + (fs::exists(users) ? "kept" : "removed") +
           ", top " + test_support::read_file(backing / "top.txt");
  });
  BRENVO_SKIP_IF(run.skipped);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "user's file written after the start: kept, top top");
}

}  // namespace
}  // namespace brenvo_agent::controller::bundle
