// Start-up opens both stores at the paths its settings name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "configdb/config_db.hpp"
#include "datadb/data_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace brenvo_agent;
using settings::SettingsSource;
using test_support::TempDir;

// Each opener's error, or nullopt when it opened the store.
struct Opener {
  // Names the store in failure messages, so the one loop over both openers still shows which store
  // failed.
  const char* name;
  // Hides the two stores' different result types behind one signature, so every test can loop over
  // both stores alike.
  std::function<std::optional<util::BoxedError>(const SettingsSource&)> open;
  const char* opened_path;  // below the test directory
};

// Works for any result type that tests as a bool and has error(); the return turns that error into
// an optional BoxedError.
template <typename R>
std::optional<util::BoxedError> error_of(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

const Opener kOpeners[] = {
    {"config db", [](const SettingsSource& s) { return error_of(configdb::open_config_db(s)); }, "stores/config.db"},
    {"data db", [](const SettingsSource& s) { return error_of(datadb::open_data_db(s)); }, "stores/data/data.mdb"},
};

class OpenFromSettingsTest : public ::testing::Test {
 protected:
  // Writes the settings into agent.toml in the test directory.
  void write_settings(const std::string& text) { std::ofstream(dir_ / "agent.toml") << text; }

  TempDir dir_;
  // The second argument answers every string with nullopt, so only agent.toml supplies settings.
  SettingsSource source_{dir_ / "agent", [](const std::string&) { return std::optional<std::string>(); }};
};

TEST_F(OpenFromSettingsTest, OpensAtTheConfiguredPaths) {
  // Only stores is made beforehand; stores/data appears only if the data db's opener creates it.
  std::filesystem::create_directory(dir_ / "stores");
  write_settings("configdb_path = \"" + dir_ / "stores/config.db" + "\"\n" +
                 "datadb_path = \"" + dir_ / "stores/data" + "\"\n");
  for (const auto& opener : kOpeners) {
    auto error = opener.open(source_);
    EXPECT_FALSE(error) << opener.name << ": " << error->debug;
    EXPECT_TRUE(std::filesystem::exists(dir_ / opener.opened_path)) << opener.name;
  }
}

// A settings failure is passed on as the loader's message, in the text and in
// the debug form alike (not quoted), and nothing is opened.
TEST_F(OpenFromSettingsTest, SettingsFailureIsTheLoadersMessage) {
  // An unterminated array makes loading fail, and the same source is loaded directly to get the
  // message each opener must pass on.
  write_settings("configdb_path = [");
  auto expected = settings::Settings::load(source_);
  ASSERT_FALSE(expected);
  for (const auto& opener : kOpeners) {
    auto error = opener.open(source_);
    ASSERT_TRUE(error) << opener.name;
    EXPECT_EQ(error->text, expected.error().message) << opener.name;
    EXPECT_EQ(error->debug, expected.error().message) << opener.name;
  }
  // Neither opener gets far enough to create the stores directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stores"));
}

TEST_F(OpenFromSettingsTest, StoreFailureKeepsTheStoresTextAndDebugForm) {
  // A regular file named file sits where a directory is expected, so both stores fail with errno
  // 20.
  std::ofstream(dir_ / "file") << "x";
  write_settings("configdb_path = \"" + dir_ / "file/config.db" + "\"\n" +
                 "datadb_path = \"" + dir_ / "file/data" + "\"\n");
  for (const auto& opener : kOpeners) {
    auto error = opener.open(source_);
    ASSERT_TRUE(error) << opener.name;
    EXPECT_EQ(error->text, "I/O Error: Not a directory (os error 20)") << opener.name;
    EXPECT_EQ(error->debug, "IO(Os { code: 20, message: \"Not a directory\" })") << opener.name;
  }
}

}  // namespace
