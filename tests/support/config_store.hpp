#pragma once
// A real configuration database in a temporary directory, with short-cuts for
// the records a controller test starts from.
#include <gtest/gtest.h>

#include <memory>

#include "configdb/config_db.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {

class ConfigStore {
 public:
  ConfigStore() {
    auto opened = configdb::ConfigDb::open((dir_.path() / "config.db").string());
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    db_ = std::move(*opened);
  }
  configdb::ConfigDb& db() { return *db_; }
  const std::shared_ptr<configdb::ConfigDb>& shared() const { return db_; }

  // Stores `config` and makes it both desired and current.
  void make_current(const brenvo::agent::v1::Config& config) {
    ASSERT_TRUE(db_->store_desired_config(config).has_value());
    ASSERT_TRUE(db_->store_current_config_id(config.id()).has_value());
  }

 private:
  TempDir dir_;
  std::shared_ptr<configdb::ConfigDb> db_;
};

}  // namespace brenvo_agent::test_support
