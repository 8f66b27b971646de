#pragma once
// Direct access to a store's LMDB file, below the ConfigDb/DataDb layer, for tests
// that plant records the agent itself would never write.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lmdb/env.hpp"
#include "lmdb/txn.hpp"

namespace brenvo_agent::test_support {

class RawStore {
 public:
  // `single_file`: a ConfigDb file (MDB_NOSUBDIR); otherwise a DataDb directory.
  RawStore(const std::string& path, bool single_file) {
    auto env = lmdb::Env::open(path, {.flags = single_file ? unsigned{MDB_NOSUBDIR} : 0u,
                                      .map_size = std::size_t{64} << 20,
                                      .max_dbs = 16});
    EXPECT_TRUE(env) << env.error().text();
    if (env) env_ = std::move(*env);
  }

  void put(const char* db, std::string_view key, std::string_view value) {
    auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
    ASSERT_TRUE(txn);
    auto dbi = txn->open_db(db, true);
    ASSERT_TRUE(dbi);
    ASSERT_TRUE(txn->put(*dbi, key, value));
    ASSERT_TRUE(txn->commit());
  }

  void erase(const char* db, std::string_view key) {
    auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
    ASSERT_TRUE(txn);
    auto dbi = txn->open_db(db, true);
    ASSERT_TRUE(dbi);
    ASSERT_TRUE(txn->erase(*dbi, key));
    ASSERT_TRUE(txn->commit());
  }

 private:
  lmdb::Env env_;
};

}  // namespace brenvo_agent::test_support
