#include "configdb/current_config.hpp"

#include <gtest/gtest.h>

#include "configdb/raw_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::configdb {
namespace {

// None stored is the quiet start of every pass; a store that fails is logged in
// the form the caller names, once per call.
TEST(CurrentConfig, NoneStoredIsQuietAndAFailureIsLoggedInTheCallersForm) {
  struct Case {
    const char* what;
    const char* stored;  // the current configuration's record; nothing: no current id
    ErrorForm form;
    const char* logged;  // nothing: no log line
  };
  const Case cases[] = {
      {"none stored", nullptr, ErrorForm::Debug, nullptr},
      {"undecodable, debug form", "\xff\xff", ErrorForm::Debug, "Failed loading current config: IncompatibleValue"},
      {"undecodable, text", "\xff\xff", ErrorForm::Text, "Failed loading current config: Value not compatible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture log;
    test_support::TempDir dir;
    if (c.stored) {
      test_support::RawStore raw(dir / "config.db", true);
      raw.put("default", "kcurrentConfigID", "c1");
      raw.put("configs", "kc1", c.stored);
    }
    auto config_db = ConfigDb::open(dir / "config.db");
    ASSERT_TRUE(config_db);
    EXPECT_EQ(current_config_or_none(**config_db, "brenvo_agent::test", c.form), nullptr);
    const auto errors = log.messages(log::Level::Error);
    EXPECT_EQ(errors, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST(CurrentConfig, TheStoredConfigurationIsGiven) {
  test_support::TempDir dir;
  auto config_db = ConfigDb::open(dir / "config.db");
  ASSERT_TRUE(config_db);
  brenvo::agent::v1::Config config;
  config.set_id("c1");
  config.set_agent_id("agent-7");
  ASSERT_TRUE((*config_db)->store_desired_config(config));
  ASSERT_TRUE((*config_db)->store_current_config_id("c1"));
  auto current = current_config_or_none(**config_db, "brenvo_agent::test");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->agent_id(), "agent-7");
}

}  // namespace
}  // namespace brenvo_agent::configdb
