#include "controller/file/file_controller.hpp"

#include <filesystem>
#include <fstream>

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

v1::FileInfo info(const std::string& id, uint32_t size = 0) {
  v1::FileInfo out;
  out.set_id(id);
  out.set_size(size);
  return out;
}

class FileCleanupTest : public ::testing::Test {
 protected:
  FileCleanupTest() {
    paths.download_dir = root.path() / "files";
    fs::create_directories(paths.download_dir);
  }
  void write(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }
  void record(const std::string& id) { ASSERT_TRUE(store.db().store_deployed_file(info(id)).has_value()); }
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

TEST_F(FileCleanupTest, WithoutCurrentConfigNothingIsRemovedOrLogged) {
  write(paths.download_dir / "a");
  record("a");
  test_support::LogCapture logs;
  run_cleanup_dereferenced_files(paths, store.db());
  EXPECT_TRUE(fs::exists(paths.download_dir / "a"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(FileCleanupTest, RemovesOnlyRecordedFilesTheConfigNoLongerNames) {
  v1::Config config;
  config.set_id("c1");
  config.add_file_ids("keep");
  store.make_current(config);
  for (const auto* id : {"keep", "gone", "Keep", "stray"}) write(paths.download_dir / id);
  for (const auto* id : {"keep", "gone", "Keep", "vanished"}) record(id);

  test_support::LogCapture logs;
  run_cleanup_dereferenced_files(paths, store.db());

  EXPECT_TRUE(fs::exists(paths.download_dir / "keep"));
  EXPECT_TRUE(fs::exists(paths.download_dir / "stray"));  // never recorded, never touched
  EXPECT_FALSE(fs::exists(paths.download_dir / "gone"));
  EXPECT_FALSE(fs::exists(paths.download_dir / "Keep"));  // ids compare byte for byte
  EXPECT_FALSE(recorded("gone"));
  EXPECT_TRUE(recorded("keep"));
  EXPECT_TRUE(recorded("vanished"));  // its unlink failed, so the record stays
  EXPECT_TRUE(logs.contains(Level::Debug, "Deprovisioned files: [FileInfo { id: \"Keep\""));
  EXPECT_TRUE(logs.contains(Level::Info, "Removed " + (paths.download_dir / "gone").string()));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed removing file " + (paths.download_dir / "vanished").string() +
                                              ": No such file or directory (os error 2)"));
}

// A desired configuration still being fetched keeps the files it already has, so
// they are not downloaded and removed again at every tick.
TEST_F(FileCleanupTest, KeepsFilesTheDesiredConfigNamesBeforeItBecomesCurrent) {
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

  EXPECT_TRUE(fs::exists(paths.download_dir / "old"));
  EXPECT_TRUE(fs::exists(paths.download_dir / "f1"));
  EXPECT_TRUE(recorded("f1"));
  EXPECT_FALSE(fs::exists(paths.download_dir / "gone"));
  EXPECT_FALSE(recorded("gone"));
}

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

struct ProvisionedCase {
  std::string name;
  std::function<void(const fs::path& dir)> prepare;
  uint32_t size;
  std::optional<bool> expected;  // none: an error
};

TEST(IsProvisioned, ExistenceThroughLinksAndExactLength) {
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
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
    test_support::TempDir dir;
    platform::Paths paths;
    paths.download_dir = dir.path();
    c.prepare(dir.path());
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
