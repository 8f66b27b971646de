// The encoder's scratch: a large message is written correctly, leaves no more
// than the small everyday scratch on its thread, and what all threads keep
// together stays bounded however many of them encode large messages.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.hpp"
#include "proto/encode_into.hpp"
#include "proto/messages.hpp"

namespace v1 = brenvo::agent::v1;
using namespace brenvo_agent::proto;

namespace {

constexpr std::size_t kept_per_thread = 64 << 10;
constexpr std::size_t kept_shared = 2 << 20;

// About 40,000 items to record: many scratch blocks.
v1::StoreMetricsRequest metrics_upload(int families) {
  v1::StoreMetricsRequest request;
  request.set_agent_id("agent");
  for (int f = 0; f < families; ++f) {
    auto* family = request.add_metric_families();
    family->set_name("family_" + std::to_string(f));
    for (int m = 0; m < 4; ++m) {
      auto* metric = family->add_metrics();
      metric->set_timestamp_ms(1700000000000 + m);
      auto* label = metric->add_labels();
      label->set_name("cpu");
      label->set_value(std::to_string(m));
      metric->mutable_gauge()->set_value(0.5 * m);
    }
  }
  return request;
}

// Encodes with our codec and checks protobuf reads back the same message.
void expect_round_trip(const v1::StoreMetricsRequest& original) {
  std::string ours = encode(original);
  v1::StoreMetricsRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours));
  EXPECT_EQ(parsed.SerializeAsString(), original.SerializeAsString());
}

TEST(EncodeScratch, LargeMessageLeavesOnlySmallScratch) {
  const int family_counts[] = {1000, 1, 1000, 0, 200};
  for (int families : family_counts) {
    SCOPED_TRACE(families);
    expect_round_trip(metrics_upload(families));
    EXPECT_LE(retained_scratch().thread, kept_per_thread);
  }
}

TEST(EncodeScratch, LengthOfLargeMessageLeavesOnlySmallScratch) {
  auto upload = metrics_upload(1000);
  EXPECT_EQ(encoded_len(upload), upload.ByteSizeLong());
  EXPECT_LE(retained_scratch().thread, kept_per_thread);
}

// Every thread stays alive until all have encoded and looked at their own
// scratch, as long-lived tasks do.
TEST(EncodeScratch, ManyLiveThreadsKeepBoundedScratch) {
  constexpr int threads = 12;
  const auto upload = metrics_upload(1000);
  std::vector<std::size_t> kept(threads);
  std::latch all_encoded(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        expect_round_trip(upload);
        kept[static_cast<std::size_t>(t)] = retained_scratch().thread;
        all_encoded.arrive_and_wait();
      });
    }
  }
  for (std::size_t bytes : kept) EXPECT_LE(bytes, kept_per_thread);
  EXPECT_LE(retained_scratch().shared, kept_shared);
}

}  // namespace
