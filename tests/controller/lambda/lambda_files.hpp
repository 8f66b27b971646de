#pragma once
// A configuration database and a download directory in a temporary tree, with
// helpers to store script files the way the download leaves them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "configdb/config_db.hpp"
#include "platform/paths.hpp"
#include "proto/messages.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {

class LambdaFiles {
 public:
  LambdaFiles() {
    std::filesystem::create_directories(paths.download_dir);
    config_db = configdb::ConfigDb::open(dir / "config.db").value();
  }

  // The file with its FileInfo, as a finished download leaves them.
  void add_script(const std::string& id, const std::string& text) {
    write_file(id, text);
    add_file_info(id, static_cast<std::uint32_t>(text.size()));
  }
  void write_file(const std::string& id, const std::string& text) {
    std::ofstream(paths.download_dir / id, std::ios::binary) << text;
  }
  void add_file_info(const std::string& id, std::uint32_t size) {
    brenvo::agent::v1::FileInfo info;
    info.set_id(id);
    info.set_size(size);
    ASSERT_TRUE(config_db->store_file_info(info));
  }
  void make_current(const brenvo::agent::v1::Config& config) {
    ASSERT_TRUE(config_db->store_desired_config(config));
    ASSERT_TRUE(config_db->store_current_config_id(config.id()));
  }

  TempDir dir;
  platform::Paths paths{.download_dir = dir.path() / "files"};
  std::shared_ptr<configdb::ConfigDb> config_db;
};

}  // namespace brenvo_agent::test_support
