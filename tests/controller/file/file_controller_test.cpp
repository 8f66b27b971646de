/*
 * Tests that the cleanup pass deletes downloaded files, and their store records, only when neither
 * the current nor a pending desired configuration still names them, and that is_provisioned checks
 * a file's presence and exact length. Each cleanup test gets a fresh temp root holding a "files"
 * download dir and a config store. It records ids as deployed or unsynced, runs
 * run_cleanup_dereferenced_files, then checks the disk, the store and the captured log. Without a
 * current configuration the pass changes and logs nothing. The is_provisioned test runs a table of
 * cases, each in its own temp dir.
 */
#include "controller/file/file_controller.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "controller/file/is_provisioned.hpp"
#include "support/config_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::controller::file {
namespace {

namespace fs = std::filesystem;
namespace v1 = brenvo::agent::v1;
using log::Level;

// Builds a FileInfo with only the id and size set; size defaults to 0.
v1::FileInfo info(const std::string& id, uint32_t size = 0) {
  v1::FileInfo out;
  out.set_id(id);
  out.set_size(size);
  return out;
}

class FileCleanupTest : public ::testing::Test {
 protected:
  // The download dir is created up front so tests can write into it; the symlink test later points
  // paths.download_dir somewhere else.
  FileCleanupTest() {
    paths.download_dir = root.path() / "files";
    fs::create_directories(paths.download_dir);
  }
  void write(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }
  // ASSERT inside a void helper returns only from the helper, so a failed store marks the test
  // failed but the caller keeps running.
  void record(const std::string& id) { ASSERT_TRUE(store.db().store_deployed_file(info(id)).has_value()); }
  // Scans deployed records only, so an id stored with store_unsynced_file reads as not recorded
  // here.
  bool recorded(const std::string& id) {
    auto all = store.db().find_deployed_files();
    for (const auto& f : *all) {
      if (f.id() == id) return true;
    }
    return false;
  }

  test_support::TempDir root;
  platform::Paths paths;
  test_support::ConfigStore store;
};

// No make_current call, so the store has no current config.
TEST_F(FileCleanupTest, WithoutCurrentConfigNothingIsRemovedOrLogged) {
  write(paths.download_dir / "a");
  record("a");
  test_support::LogCapture logs;
  run_cleanup_dereferenced_files(paths, store.db());
  EXPECT_TRUE(fs::exists(paths.download_dir / "a"));
  EXPECT_TRUE(logs.records().empty());
}

// "keep" is named by the config; "gone" and "Keep" are recorded but unnamed; "stray" is on disk
// but never recorded; "held" is recorded but is a directory, so its unlink fails.
TEST_F(FileCleanupTest, RemovesOnlyRecordedFilesTheConfigNoLongerNames) {
  v1::Config config;
  config.set_id("c1");
  config.add_file_ids("keep");
  store.make_current(config);
  for (const auto* id : {"keep", "gone", "Keep", "stray"}) write(paths.download_dir / id);
  fs::create_directory(paths.download_dir / "held");
  for (const auto* id : {"keep", "gone", "Keep", "held"}) record(id);

  test_support::LogCapture logs;
  run_cleanup_dereferenced_files(paths, store.db());

  EXPECT_TRUE(fs::exists(paths.download_dir / "keep"));
  EXPECT_TRUE(fs::exists(paths.download_dir / "stray"));  // never recorded, never touched
  EXPECT_FALSE(fs::exists(paths.download_dir / "gone"));
  EXPECT_FALSE(fs::exists(paths.download_dir / "Keep"));  // ids compare byte for byte
  EXPECT_FALSE(recorded("gone"));
  EXPECT_TRUE(recorded("keep"));
  EXPECT_TRUE(recorded("held"));  // its unlink failed, so the record stays
  // The expected prefix fixes "Keep" as the first entry of the listed dropped records.
  EXPECT_TRUE(logs.contains(Level::Debug, "Deprovisioned files: [FileInfo { id: \"Keep\""));
  EXPECT_TRUE(logs.contains(Level::Info, "Removed " + (paths.download_dir / "gone").string()));
  // The expected text embeds the operating system's own error message in the form the cleanup code
  // prints it.
  EXPECT_TRUE(logs.contains(Level::Error, "Failed removing file " + (paths.download_dir / "held").string() +
                                              ": Is a directory (os error 21)"));
}

// A desired configuration still being fetched keeps the files it already has, so
// they are not downloaded and removed again at every tick.
TEST_F(FileCleanupTest, KeepsFilesTheDesiredConfigNamesBeforeItBecomesCurrent) {
  // Current names "old", desired names "f1" and "f2" ("f2" is never written), and "gone" is named
  // by neither.
  v1::Config current;
  current.set_id("c1");
  current.add_file_ids("old");
  store.make_current(current);
  v1::Config desired;
  desired.set_id("c2");
  desired.add_file_ids("f1");
  desired.add_file_ids("f2");
  ASSERT_TRUE(store.db().store_desired_config(desired).has_value());
  for (const auto* id : {"old", "f1", "gone"}) {
    write(paths.download_dir / id);
    record(id);
  }

  run_cleanup_dereferenced_files(paths, store.db());

  // "old" survives because the current config still names it, even though the desired one does
  // not.
  EXPECT_TRUE(fs::exists(paths.download_dir / "old"));
  EXPECT_TRUE(fs::exists(paths.download_dir / "f1"));
  EXPECT_TRUE(recorded("f1"));
  EXPECT_FALSE(fs::exists(paths.download_dir / "gone"));
  EXPECT_FALSE(recorded("gone"));
}

// A dropped download goes with its record, whether it was placed or kept at its
// name by a failed folder sync: a file already gone counts as removed, and any
// other failure to unlink it (here a folder in its place) keeps the record, with
// an error, for the next pass.
TEST_F(FileCleanupTest, ADroppedDownloadGoesWithItsRecordUnlessItsUnlinkFails) {
  // Each case puts a file, nothing, or a directory at the recorded name; kept says whether both
  // the path and the record should survive.
  struct Case {
    std::string state;
    std::function<void(const fs::path&)> place;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"present", [&](const fs::path& path) { write(path); }, false},
      {"missing", [](const fs::path&) {}, false},
      {"folder", [](const fs::path& path) { fs::create_directory(path); }, true},
  };
  v1::Config config;
  config.set_id("c1");
  store.make_current(config);
  // Runs the same cases against deployed and unsynced records, prefixing ids so the two rounds
  // never share a name.
  for (const bool unsynced : {false, true}) {
    const std::string kind = unsynced ? "unsynced-" : "placed-";
    SCOPED_TRACE(kind);
    // Reads back ids from whichever table this round filled.
    const auto records = [&] {
      auto found = unsynced ? store.db().find_unsynced_files() : store.db().find_deployed_files();
      std::set<std::string> ids;
      for (const auto& file : found.value()) ids.insert(file.id());
      return ids;
    };
    for (const auto& c : cases) {
      c.place(paths.download_dir / (kind + c.state));
      const auto file = info(kind + c.state);
      ASSERT_TRUE((unsynced ? store.db().store_unsynced_file(file) : store.db().store_deployed_file(file)).has_value());
    }
    test_support::LogCapture logs;
    run_cleanup_dereferenced_files(paths, store.db());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.state);
      const auto path = paths.download_dir / (kind + c.state);
      EXPECT_EQ(records().contains(kind + c.state), c.kept);
      EXPECT_EQ(fs::exists(path), c.kept);
      // Only the present file logs "Removed"; an already missing file drops its record without
      // that line.
      EXPECT_EQ(logs.contains(Level::Info, "Removed " + path.string()), c.state == "present");
      EXPECT_EQ(logs.contains(Level::Error, "Failed removing file " + path.string() + ": "), c.kept);
    }
    // Exactly one error per round, from the folder case.
    EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
    // With the folder gone its path counts as already removed, so the second pass drops the last
    // record and the table ends empty.
    fs::remove(paths.download_dir / (kind + "folder"));
    run_cleanup_dereferenced_files(paths, store.db());
    EXPECT_TRUE(records().empty());
  }
}

// A download folder out of reach for a while (a link to storage that is not
// there, a card taken out say) hides its files without removing them: their
// records stay, and the files go once the folder is back.
TEST_F(FileCleanupTest, ADownloadFolderOutOfReachKeepsItsRecordsUntilItIsBack) {
  v1::Config config;
  config.set_id("c1");
  store.make_current(config);
  // card plays the removable storage, and download_dir becomes a symlink into its files folder.
  const auto card = root.path() / "card";
  fs::create_directories(card / "files");
  paths.download_dir = root.path() / "linked";
  fs::create_directory_symlink(card / "files", paths.download_dir);
  write(paths.download_dir / "gone");
  record("gone");

  // Moving card away leaves the link dangling, and the pass must keep the record instead of
  // treating the file as already gone.
  fs::rename(card, root.path() / "card-out");
  run_cleanup_dereferenced_files(paths, store.db());
  EXPECT_TRUE(recorded("gone"));
  fs::rename(root.path() / "card-out", card);
  run_cleanup_dereferenced_files(paths, store.db());

  EXPECT_FALSE(fs::exists(card / "files" / "gone"));
  EXPECT_FALSE(recorded("gone"));
}

// "../outside" would resolve above download_dir; the pass refuses the id itself and logs an error
// rather than unlinking.
TEST_F(FileCleanupTest, RecordWithEscapingIdNeverRemovesOutsideTheDirectory) {
  v1::Config config;
  config.set_id("c1");
  store.make_current(config);
  write(root.path() / "outside");
  record("../outside");
  test_support::LogCapture logs;
  run_cleanup_dereferenced_files(paths, store.db());
  EXPECT_TRUE(fs::exists(root.path() / "outside"));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed removing file: Refused file id \"../outside\""));
}

// prepare lays out the download dir, name serves as the file id, and size is the length the file
// must match.
struct ProvisionedCase {
  std::string name;
  std::function<void(const fs::path& dir)> prepare;
  uint32_t size;
  std::optional<bool> expected;  // none: an error
};

TEST(IsProvisioned, ExistenceThroughLinksAndExactLength) {
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // "link" follows a symlink to a 3-byte target, "dangling" is false rather than an error, ".."
  // must fail, and "huge" asks for the largest uint32 size against a 3-byte file.
  const std::vector<ProvisionedCase> cases = {
      {"missing", [](const fs::path&) {}, 3, false},
      {"right", [&](const fs::path& d) { write(d / "right", "abc"); }, 3, true},
      {"short", [&](const fs::path& d) { write(d / "short", "ab"); }, 3, false},
      {"empty", [&](const fs::path& d) { write(d / "empty", ""); }, 0, true},
      {"link", [&](const fs::path& d) { write(d / "target", "abc"); fs::create_symlink(d / "target", d / "link"); }, 3, true},
      {"dangling", [](const fs::path& d) { fs::create_symlink(d / "none", d / "dangling"); }, 0, false},
      {"..", [](const fs::path&) {}, 0, std::nullopt},
      {"huge", [&](const fs::path& d) { write(d / "huge", "abc"); }, 4294967295u, false},
  };
  for (const auto& c : cases) {
    // A fresh dir per case keeps files from earlier cases, such as "target", from leaking into
    // later ones.
    test_support::TempDir dir;
    platform::Paths paths;
    paths.download_dir = dir.path();
    c.prepare(dir.path());
    // The result holds either the bool answer or an error that the assertion message prints.
    auto got = is_provisioned(paths, info(c.name, c.size));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::file
