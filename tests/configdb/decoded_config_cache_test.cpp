/*
 * Checks DecodedConfigCache over the real decoder, with a counter on each decode. Equal bytes are
 * decoded once and share one object, even when they come from another buffer. Changed bytes are
 * decoded again, while earlier copies held by readers stay as they were. Two configurations read
 * in turn are each decoded once. Undecodable bytes give IncompatibleValue on every call, and
 * concurrent readers share a single decode.
 */
#include "configdb/decoded_config_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brenvo_agent::configdb {
namespace {

namespace v1 = brenvo::agent::v1;

// agent_id changes the bytes while the id stays the same.
std::string bytes_of(const std::string& id, const std::string& agent_id = "agent-1") {
  v1::Config config;
  config.set_id(id);
  config.set_agent_id(agent_id);
  return config.SerializeAsString();
}

// The cache over the real decoder, counting its calls.
class DecodedConfigCacheTest : public testing::Test {
 protected:
  // The counter is atomic because one test calls the decoder from eight threads at once.
  std::atomic<int> decodes = 0;
  DecodedConfigCache cache{[this](std::string_view bytes) {
    ++decodes;
    return decode_config(bytes);
  }};
};

TEST_F(DecodedConfigCacheTest, UnchangedBytesAreDecodedOnceAndShareOneCopy) {
  const auto bytes = bytes_of("c1");
  auto first = cache.get(bytes);
  ASSERT_TRUE(first);
  for (int tick = 0; tick < 5; ++tick) {
    // The copy has the same contents at another address, which shows the cache compares contents,
    // not pointers.
    auto again = cache.get(std::string(bytes));  // equal bytes at another address
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ((*first)->id(), "c1");
}

TEST_F(DecodedConfigCacheTest, ChangedBytesAreDecodedAgain) {
  auto first = cache.get(bytes_of("c1"));
  auto changed = cache.get(bytes_of("c1", "agent-2"));
  ASSERT_TRUE(first && changed);
  EXPECT_EQ(decodes, 2);
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ((*changed)->agent_id(), "agent-2");
  EXPECT_EQ((*first)->agent_id(), "agent-1");  // a reader's copy stays as it was
  cache.get(bytes_of("c1", "agent-2"));
  EXPECT_EQ(decodes, 2);
}

// The configuration in force and the one desired differ while a change is rolled
// out: reading both in turn decodes neither again.
TEST_F(DecodedConfigCacheTest, TwoConfigurationsReadInTurnAreEachDecodedOnce) {
  for (int tick = 0; tick < 4; ++tick) {
    ASSERT_TRUE(cache.get(bytes_of("current")));
    ASSERT_TRUE(cache.get(bytes_of("desired")));
  }
  EXPECT_EQ(decodes, 2);
  // A third configuration costs one decode, and reading desired afterwards costs none, so the
  // third did not push desired out.
  ASSERT_TRUE(cache.get(bytes_of("third")));
  ASSERT_TRUE(cache.get(bytes_of("desired")));
  EXPECT_EQ(decodes, 3);
}

TEST_F(DecodedConfigCacheTest, UndecodableBytesAreAnIncompatibleValueEveryTime) {
  const std::string garbage = "\xff\xff\xff";
  EXPECT_EQ(cache.get(garbage).error(), ConfigDbError::incompatible_value());
  EXPECT_EQ(cache.get(garbage).error(), ConfigDbError::incompatible_value());
  // A good decode in between does not change how the garbage bytes are answered.
  ASSERT_TRUE(cache.get(bytes_of("c1")));
  EXPECT_EQ(cache.get(garbage).error(), ConfigDbError::incompatible_value());
}

TEST_F(DecodedConfigCacheTest, ThreadsReadingTogetherShareOneDecode) {
  const auto bytes = bytes_of("c1");
  std::vector<const v1::Config*> seen(8);
  std::vector<std::jthread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      for (int tick = 0; tick < 100; ++tick) seen[i] = cache.get(bytes).value().get();
    });
  }
  // Clearing the vector joins all the readers before the counts are checked.
  readers.clear();
  EXPECT_EQ(decodes, 1);
  for (const auto* config : seen) EXPECT_EQ(config, seen[0]);
}

}  // namespace
}  // namespace brenvo_agent::configdb
