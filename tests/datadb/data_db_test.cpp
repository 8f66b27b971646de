#include "datadb/data_db.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "configdb/raw_store.hpp"
#include "datadb/queue_key.hpp"
#include "datadb/store_error.hpp"
#include "support/file_mode.hpp"
#include "support/failing_threads.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::datadb {
void PrintTo(const DataDbError& error, std::ostream* out) { *out << error.debug(); }
}  // namespace brenvo_agent::datadb

namespace {

using namespace brenvo_agent;
using datadb::DataDb;
using datadb::DataDbError;
using datadb::DataDbOptions;
using test_support::LoopBound;
using test_support::RawStore;
using test_support::TempDir;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace v1 = brenvo::agent::v1;

MATCHER_P(EqualsProto, expected, "") { return google::protobuf::util::MessageDifferencer::Equals(arg, expected); }

// The error of a result, or a default error value (Other, no text) on success.
template <typename R>
typename R::error_type error_of(const R& result) {
  return result ? typename R::error_type{} : result.error();
}

v1::MetricFamily family(const std::string& name, std::size_t help_size = 0) {
  v1::MetricFamily f;
  f.set_name(name);
  f.set_help(std::string(help_size, 'h'));
  f.set_field_type(v1::Gauge);
  f.add_metrics()->mutable_gauge()->set_value(2.0);
  return f;
}

std::vector<std::string> names(const std::vector<v1::MetricFamily>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) out.push_back(f.name());
  return out;
}

const DataDbError kClosed = DataDbError::other("data db is closed");

// What a hold of these families gives, as a capture's hold does.
DataDb::HeldFamilies held(std::vector<std::string> names) {
  return [names] {
    std::vector<v1::MetricFamily> families;
    for (const auto& name : names) families.push_back(family(name));
    return families;
  };
}

class DataDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<DataDb> open(DataDbOptions options = {}) {
    auto db = DataDb::open(path_, options);
    EXPECT_TRUE(db) << db.error().debug();
    return db ? *db : nullptr;
  }
  void reopen_after(const std::function<void(RawStore&)>& change) {
    db_.reset();
    {
      RawStore raw(path_, false);
      change(raw);
    }
    db_ = open();
  }

  TempDir dir_;
  std::string path_ = dir_ / "nested/agent-data.db";
  // Opens the store again and expects its queue to hold, in order, exactly the
  // names (numbers, given in the order taken) that the threads of a test kept.
  void expect_queue_after_restart(const std::vector<std::vector<int>>& kept) {
    db_ = open();
    std::vector<int> expected;
    for (const auto& of_thread : kept) expected.insert(expected.end(), of_thread.begin(), of_thread.end());
    std::sort(expected.begin(), expected.end());
    std::vector<int> queued;
    for (const auto& name : names(db_->find_metrics(0).value().families)) queued.push_back(std::stoi(name));
    EXPECT_EQ(queued, expected);
  }

  std::shared_ptr<DataDb> db_ = open();
};

TEST(DataDbStoreError, MapsStoreCodes) {
  using datadb::from_store;
  using lmdb::Status;
  const std::pair<int, DataDbError> cases[] = {
      {MDB_NOTFOUND, DataDbError::not_found()},
      {MDB_CORRUPTED, DataDbError::incompatible_value()},
      {MDB_PAGE_NOTFOUND, DataDbError::incompatible_value()},
      {MDB_INVALID, DataDbError::incompatible_value()},
      {EIO, DataDbError::io_error(util::IoError::from_errno(EIO))},
      {MDB_MAP_FULL, DataDbError::other(std::string(datadb::kFullText))},
      {MDB_BAD_TXN, DataDbError::other("MDB_BAD_TXN: Transaction must abort, has a child, or is invalid")},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(from_store(Status{code}), expected) << code;
}

TEST_F(DataDbTest, FreshDirectoryIsCreatedEmpty) {
  auto queued = db_->find_metrics(0);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->ids.empty());
  EXPECT_TRUE(queued->families.empty());
  EXPECT_TRUE(db_->find_unacked_updated_action_ids().value().empty());
}

using test_support::mode_of;

// Every file of the store is the agent's alone, also when an older agent made
// its data readable by all; the folder is made as any other.
TEST_F(DataDbTest, TheStoresFilesArePrivate) {
  const std::filesystem::path dir(path_);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(mode_of(entry.path()), "0600") << entry.path();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
  EXPECT_EQ(mode_of(dir), "0755");
  db_.reset();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) ::chmod(entry.path().c_str(), 0644);
  db_ = open();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(mode_of(entry.path()), "0600") << entry.path();  // the lock files too
  }
}

TEST_F(DataDbTest, OpenLogsPath) {
  db_.reset();
  test_support::LogCapture capture(log::Level::Info);
  db_ = open();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brenvo_agent::datadb");
  EXPECT_EQ(records[0].message, "Opened data db " + path_);
}

TEST_F(DataDbTest, OpenFailsWhereNoDirectoryCanBeMade) {
  std::string file = dir_ / "file";
  std::ofstream(file) << "x";
  auto db = DataDb::open(file + "/data");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "I/O Error: Not a directory (os error 20)");
}

TEST_F(DataDbTest, OpenFailsWithNothingLockedWhenTheFlushThreadCannotStart) {
  db_.reset();
  test_support::FailingThreads no_threads;
  test_support::LogCapture capture(log::Level::Info);
  auto failed = DataDb::open(path_, {.threads = &no_threads});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DataDbError::io_error(util::IoError::from_errno(EAGAIN)));
  EXPECT_EQ(failed.error().to_string(), "I/O Error: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(capture.records().empty());

  // Neither the lock nor the environment stayed open.
  db_ = open();
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->store_metrics({family("a")}));
}

TEST_F(DataDbTest, FlushThreadSleepsOnTheGivenClock) {
  db_.reset();
  test_support::ManualClock clock;
  db_ = open({.clock = &clock});
  ASSERT_TRUE(db_);
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(db_->store_metrics({family("a")}));
  clock.advance(1000ms);
  // Closing ends the thread however long its sleep still is.
  EXPECT_TRUE(db_->close());
}

TEST_F(DataDbTest, QueueKeepsOrderAndLimit) {
  auto ids = db_->store_metrics({family("a"), family("b"), family("c")});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_LT((*ids)[0], (*ids)[1]);
  EXPECT_LT((*ids)[1], (*ids)[2]);

  auto two = db_->find_metrics(2).value();
  EXPECT_EQ(two.ids, std::vector<std::uint64_t>(ids->begin(), ids->begin() + 2));
  EXPECT_THAT(two.families, ElementsAre(EqualsProto(family("a")), EqualsProto(family("b"))));

  auto all = db_->find_metrics(0).value();
  EXPECT_EQ(all.ids, *ids);
  EXPECT_EQ(names(all.families), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(db_->find_metrics(9).value().ids, *ids);
}

TEST_F(DataDbTest, DeleteRemovesOnlyTheGivenIds) {
  auto ids = db_->store_metrics({family("a"), family("b"), family("c")}).value();
  const std::vector<std::uint64_t> not_queued = {ids[2] + 1, ids[2] + 100};
  EXPECT_TRUE(db_->delete_metrics_by_id({}));
  EXPECT_TRUE(db_->delete_metrics_by_id(not_queued));
  EXPECT_EQ(db_->find_metrics(0).value().ids, ids);

  const std::vector<std::uint64_t> some = {ids[0], ids[2], ids[2], ids[2] + 7};
  ASSERT_TRUE(db_->delete_metrics_by_id(some));
  EXPECT_EQ(names(db_->find_metrics(0).value().families), std::vector<std::string>{"b"});
}

// Held families stay in memory and find_metrics never gives them. Their queue
// ids are taken with the hold, so however late they are queued they stand
// behind what was queued before the hold and ahead of what came after it. A
// failed upload queues them; a dropped hold (the upload went through) writes
// nothing; a close queues every hold still kept, so that the next run finds
// them, and refuses holds from then on.
TEST_F(DataDbTest, HeldFamiliesAreQueuedInTheOrderHeldOnlyWhenTheirUploadFailsOrTheStoreCloses) {
  const auto a = db_->store_metrics({family("a")}).value();
  const auto bc = db_->hold_metrics(2, held({"b", "c"})).value();
  const auto d = db_->store_metrics({family("d")}).value();
  EXPECT_EQ(names(db_->find_metrics(0).value().families), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(db_->find_metrics(1).value().ids, a);
  EXPECT_EQ(db_->find_metrics(2).value().ids, (std::vector<std::uint64_t>{a[0], d[0]}));

  const auto queued = db_->queue_held_metrics(bc).value();
  EXPECT_FALSE(queued.left_to_close);
  ASSERT_EQ(queued.ids.size(), 2u);
  EXPECT_GT(queued.ids[0], a[0]);
  EXPECT_LT(queued.ids[1], d[0]);
  EXPECT_EQ(names(db_->find_metrics(0).value().families), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(db_->queue_held_metrics(bc).value().ids.empty()) << "a hold is queued once";

  const auto e = db_->hold_metrics(1, held({"e"})).value();
  const auto f = db_->hold_metrics(1, held({"f"})).value();
  ASSERT_TRUE(db_->store_metrics({family("i")}));
  ASSERT_TRUE(db_->hold_metrics(2, held({"g", "h"})));
  db_->drop_held_metrics(f);
  EXPECT_EQ(names(db_->find_metrics(0).value().families), (std::vector<std::string>{"a", "b", "c", "d", "i"}));
  const auto closed = db_;
  ASSERT_TRUE(closed->close());
  const auto after_close = closed->queue_held_metrics(e).value();
  EXPECT_TRUE(after_close.left_to_close);
  EXPECT_TRUE(after_close.ids.empty());
  EXPECT_EQ(error_of(closed->hold_metrics(1, held({"x"}))), kClosed);
  db_ = open();
  EXPECT_EQ(names(db_->find_metrics(0).value().families),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "i", "g", "h"}));
}

// A hold queued after a later store lies below it in the queue; the next id the
// store keeps still follows both, so the next run never writes over either.
TEST_F(DataDbTest, AHoldQueuedLateLeavesTheNextIdsBehindEverythingQueued) {
  const auto x = db_->hold_metrics(1, held({"x"})).value();
  const auto y = db_->store_metrics({family("y")}).value();
  ASSERT_EQ(db_->queue_held_metrics(x).value().ids.size(), 1u);
  for (const bool closed : {false, true}) {
    if (closed) {
      ASSERT_TRUE(db_->close());
    } else {
      db_.reset();
    }
    db_ = open();
  }
  const auto z = db_->store_metrics({family("z")}).value();
  EXPECT_GT(z[0], y[0]);
  EXPECT_EQ(names(db_->find_metrics(0).value().families), (std::vector<std::string>{"x", "y", "z"}));
}

// Held families must be as many as the ids their hold took: more would be
// written over the entries of the ids that follow.
TEST_F(DataDbTest, AHoldThatGivesMoreFamiliesThanItsIdsQueuesNothing) {
  const auto hold = db_->hold_metrics(1, held({"a", "b"})).value();
  const auto next = db_->store_metrics({family("c")}).value();
  EXPECT_FALSE(db_->queue_held_metrics(hold));
  EXPECT_EQ(db_->find_metrics(0).value().ids, next);
}

// Threads take holds and store at once, in an order the test fixes (each name is
// the next number), and end their holds at random: queued at once, dropped, or
// left to the close. After a restart the queue holds every family not dropped,
// each once, in the order taken.
TEST_F(DataDbTest, ConcurrentHoldsAndStoresAreQueuedInTheOrderTaken) {
  constexpr int kThreads = 4;
  constexpr int kSteps = BRENVO_TESTS_EMULATED ? 25 : 100;
  std::mutex order;
  int next_name = 0;
  std::vector<std::vector<int>> kept(kThreads);  // the names each thread did not drop
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t) + 1);
        std::vector<std::pair<std::uint64_t, std::vector<int>>> holds;
        for (int step = 0; step < kSteps; ++step) {
          const int size = static_cast<int>(random() % 3);
          const bool direct = random() % 4 == 0;
          std::vector<int> taken;
          std::vector<v1::MetricFamily> families;
          std::lock_guard lock(order);
          for (int i = 0; i < size; ++i) taken.push_back(next_name++);
          for (int n : taken) families.push_back(family(std::to_string(n)));
          if (direct) {
            ASSERT_TRUE(db_->store_metrics(std::move(families)));
            kept[t].insert(kept[t].end(), taken.begin(), taken.end());
            continue;
          }
          auto hold = db_->hold_metrics(taken.size(), [families] { return families; });
          ASSERT_TRUE(hold);
          holds.emplace_back(*hold, taken);
        }
        std::shuffle(holds.begin(), holds.end(), random);
        for (size_t h = 0; h < holds.size(); ++h) {
          const auto& [hold, taken] = holds[h];
          switch (h % 3) {
            case 0:
              db_->drop_held_metrics(hold);
              continue;
            case 1:
              ASSERT_TRUE(db_->queue_held_metrics(hold));
              break;
            default:
              break;  // left to the close
          }
          kept[t].insert(kept[t].end(), taken.begin(), taken.end());
        }
      });
    }
  }
  ASSERT_TRUE(db_->close());
  expect_queue_after_restart(kept);
}

// Holds and stores racing the close: a hold the store accepted ends in the
// queue, whether its thread queued it or left it to the close; a refused hold or
// store is told so, and so is every hold once the close has returned. Nothing
// is lost silently, nothing written twice.
TEST_F(DataDbTest, AHoldRacingTheCloseIsQueuedOrRefused) {
  constexpr int kThreads = 4;
  std::atomic<int> steps{0};
  std::atomic<bool> close_returned{false};
  std::mutex order;
  int next_name = 0;
  std::vector<std::vector<int>> kept(kThreads);
  // A hold of the next name: kept unless refused, and then queued at once when
  // `queue` says so. False once refused.
  const auto hold_one = [&](int t, bool queue) {
    std::optional<std::uint64_t> hold;
    {
      std::lock_guard lock(order);
      const auto families = std::vector<v1::MetricFamily>{family(std::to_string(next_name))};
      auto held_now = db_->hold_metrics(1, [families] { return families; });
      if (!held_now) {
        EXPECT_EQ(held_now.error(), kClosed);
        return false;
      }
      kept[t].push_back(next_name++);
      hold = *held_now;
    }
    if (queue) {
      EXPECT_TRUE(db_->queue_held_metrics(*hold));
    }
    return true;
  };
  const auto store_one = [&](int t) {
    std::lock_guard lock(order);
    auto stored = db_->store_metrics({family(std::to_string(next_name))});
    if (!stored) {
      EXPECT_EQ(stored.error(), kClosed);
      return false;
    }
    kept[t].push_back(next_name++);
    return true;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int step = 0;; ++step) {
          if (!(step % 3 == 0 ? store_one(t) : hold_one(t, true))) break;
          ++steps;
        }
        LoopBound bound(60000);
        while (!close_returned && bound.next()) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(hold_one(t, false)) << "a hold taken after the close";
      });
    }
    LoopBound bound(60000);
    while (steps < 200 && bound.next()) std::this_thread::sleep_for(1ms);
    EXPECT_GE(steps, 200);
    EXPECT_TRUE(db_->close());
    close_returned = true;
  }
  expect_queue_after_restart(kept);
}

TEST_F(DataDbTest, IdsKeepGrowingAcrossRestartsAndEmptyQueues) {
  auto before = db_->store_metrics({family("a"), family("b")}).value();
  ASSERT_TRUE(db_->delete_metrics_by_id(before));
  db_.reset();
  db_ = open();
  auto after = db_->store_metrics({family("c")}).value();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_GT(after[0], before[1]);
  ASSERT_TRUE(db_->close());
  db_ = open();
  EXPECT_GT(db_->store_metrics({family("d")}).value()[0], after[0]);
}

TEST_F(DataDbTest, UnackedActionIdsAreASet) {
  ASSERT_TRUE(db_->store_unacked_updated_action_id("b"));
  ASSERT_TRUE(db_->store_unacked_updated_action_id("a"));
  ASSERT_TRUE(db_->store_unacked_updated_action_id("a"));
  ASSERT_TRUE(db_->store_unacked_updated_action_id(""));
  EXPECT_EQ(db_->find_unacked_updated_action_ids().value(), (std::vector<std::string>{"", "a", "b"}));
  ASSERT_TRUE(db_->delete_unacked_updated_action_id("a"));
  ASSERT_TRUE(db_->delete_unacked_updated_action_id("a"));
  EXPECT_EQ(db_->find_unacked_updated_action_ids().value(), (std::vector<std::string>{"", "b"}));
}

TEST_F(DataDbTest, BadQueueEntriesAreIncompatibleEveryTime) {
  const std::pair<std::string, std::string> bad_entries[] = {
      {std::string("\0\0\0\1", 4), "\x0a\x01x"},                 // a 4-byte key
      {datadb::queue_key(500), std::string("\x0a\x09short")},  // a value that does not decode
  };
  ASSERT_TRUE(db_->store_metrics({family("a")}));
  for (const auto& [key, value] : bad_entries) {
    reopen_after([&](RawStore& raw) { raw.put("metricsQueue", key, value); });
    EXPECT_EQ(db_->find_metrics(0).error(), DataDbError::incompatible_value());
    EXPECT_EQ(db_->find_metrics(0).error(), DataDbError::incompatible_value());
    reopen_after([&](RawStore& raw) { raw.erase("metricsQueue", key); });
    EXPECT_EQ(db_->find_metrics(0).value().ids.size(), 1u);
  }
  reopen_after([](RawStore& raw) { raw.put("unackedUpdatedActions", "k\xff", ""); });
  EXPECT_EQ(db_->find_unacked_updated_action_ids().error(), DataDbError::incompatible_value());
}

TEST_F(DataDbTest, OperationsLogTheirEntryAtTrace) {
  test_support::LogCapture capture(log::Level::Trace);
  const std::vector<std::uint64_t> ids = {7, 1, 2, 3};
  (void)db_->store_metrics({family("a"), family("b")});
  (void)db_->find_metrics(1000);
  (void)db_->delete_metrics_by_id(ids);
  (void)db_->delete_metrics_by_id({});
  (void)db_->store_unacked_updated_action_id("r1");
  (void)db_->find_unacked_updated_action_ids();
  (void)db_->delete_unacked_updated_action_id("r1");
  (void)db_->close();
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Trace) messages.push_back(record.message);
  }
  EXPECT_THAT(messages, ElementsAre("store_metrics(2)", "find_metrics(1000)", "delete_metrics_by_id(1:3,7;4)",
                                    "delete_metrics_by_id(;0)", "store_unacked_updated_action_id(r1)",
                                    "find_unacked_updated_action_ids()", "delete_unacked_updated_action_id(r1)",
                                    "close()"));
}

TEST_F(DataDbTest, CloseFlushesAndLaterCallsFail) {
  ASSERT_TRUE(db_->store_metrics({family("a")}));
  {
    test_support::LogCapture capture(log::Level::Debug);
    ASSERT_TRUE(db_->close());
    EXPECT_TRUE(capture.contains(log::Level::Debug, "flushed "));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].message, ::testing::MatchesRegex("flushed [0-9]+ bytes to disk before fsync"));
  }
  EXPECT_EQ(db_->close().error(), kClosed);
  EXPECT_EQ(db_->store_metrics({family("b")}).error(), kClosed);
  EXPECT_EQ(db_->find_metrics(0).error(), kClosed);
  EXPECT_EQ(db_->delete_metrics_by_id({}).error(), kClosed);
  EXPECT_EQ(db_->store_unacked_updated_action_id("x").error(), kClosed);
  EXPECT_EQ(db_->find_unacked_updated_action_ids().error(), kClosed);
  EXPECT_EQ(db_->delete_unacked_updated_action_id("x").error(), kClosed);

  // The lock is released with the close: the store opens again with its data.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(names(reopened->find_metrics(0).value().families), std::vector<std::string>{"a"});
}

TEST_F(DataDbTest, CloseWhileOtherThreadsUseTheStore) {
  std::atomic<int> started{0};
  std::vector<std::jthread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([&, t](std::stop_token stop) {
      bool counted = false;
      while (!stop.stop_requested()) {
        auto error = t % 2 ? error_of(db_->store_metrics({family("f")}))
                           : error_of(db_->find_metrics(10));
        if (!counted) {
          ++started;
          counted = true;
        }
        if (error != DataDbError{}) {
          EXPECT_EQ(error, kClosed);
          return;
        }
      }
    });
  }
  for (LoopBound bound(60000); started < 6;) {
    ASSERT_TRUE(bound.next()) << "only " << started << " users started";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(db_->close());
}

TEST_F(DataDbTest, ThreadsStoreFindAndDeleteConcurrently) {
  constexpr int kWriters = 4;
  constexpr int kFamilies = 100;
  std::vector<std::jthread> writers;  // joined however the test ends
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kFamilies; ++i) {
        if (!db_->store_metrics({family("f")})) ++failures;
      }
      ++finished;
    });
  }
  // An upload loop draining the queue while the writers fill it, until the
  // writers are done and the queue is empty (a failed store must not keep it
  // waiting for families that never come).
  std::size_t drained = 0;
  std::uint64_t last_id = 0;
  bool any = false;
  for (LoopBound bound(1'000'000);;) {
    ASSERT_TRUE(bound.next()) << "drained " << drained;
    const bool writers_done = finished == kWriters;  // before the read: nothing stored after it is missed
    auto batch = db_->find_metrics(7);
    ASSERT_TRUE(batch);
    for (auto id : batch->ids) {
      if (any) {
        EXPECT_GT(id, last_id);
      }
      last_id = id;
      any = true;
    }
    ASSERT_TRUE(db_->delete_metrics_by_id(batch->ids));
    drained += batch->ids.size();
    if (batch->ids.empty()) {
      if (writers_done) break;
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(drained, std::size_t{kWriters * kFamilies});
  EXPECT_TRUE(db_->find_metrics(0).value().ids.empty());
}

// The store never grows past its limit: a full queue refuses new families with a
// clear error, loses nothing already queued, and can still be drained.
TEST_F(DataDbTest, FullQueueRefusesNewFamiliesAndKeepsTheQueued) {
  struct Case {
    const char* name;
    DataDbOptions options;
  };
  const Case cases[] = {
      {"queue limit", {.map_size = 2 << 20, .queue_limit = 512 << 10}},
      {"store's own map size", {.map_size = 1 << 20, .queue_limit = 1 << 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    std::filesystem::remove_all(path_);
    db_ = open(c.options);
    std::vector<std::uint64_t> queued;
    std::expected<std::vector<std::uint64_t>, DataDbError> stored;
    LoopBound bound(10000);
    for (int i = 0; (stored = db_->store_metrics({family("f" + std::to_string(i), 1500)})); ++i) {
      queued.push_back(stored->front());
      ASSERT_TRUE(bound.next()) << "the queue never filled";
    }
    EXPECT_EQ(stored.error(), DataDbError::other(std::string(datadb::kFullText)));
    EXPECT_EQ(stored.error().to_string(), "Error: " + std::string(datadb::kFullText));
    // A batch that does not fit is refused whole.
    EXPECT_FALSE(db_->store_metrics({family("x"), family("y", 100000)}));

    auto all = db_->find_metrics(0).value();
    EXPECT_EQ(all.ids, queued);
    for (std::size_t i = 0; i < all.families.size(); ++i) {
      ASSERT_THAT(all.families[i], EqualsProto(family("f" + std::to_string(i), 1500)));
    }
    EXPECT_LE(std::filesystem::file_size(path_ + "/data.mdb"), c.options.map_size);
  }
}

TEST_F(DataDbTest, FullQueueCanBeDrainedAndFilledAgain) {
  db_.reset();
  std::filesystem::remove_all(path_);
  db_ = open({.map_size = 2 << 20, .queue_limit = 1536 << 10});
  std::size_t count = 0;
  for (LoopBound bound(10000); db_->store_metrics({family("f", 1500)}); ++count) {
    ASSERT_TRUE(bound.next()) << "the queue never filled";
  }
  auto all = db_->find_metrics(0).value();
  ASSERT_EQ(all.ids.size(), count);
  // The upload loop deletes in batches of what it read.
  for (std::size_t start = 0; start < all.ids.size(); start += 1000) {
    std::span<const std::uint64_t> batch(all.ids.data() + start, std::min<std::size_t>(1000, all.ids.size() - start));
    ASSERT_TRUE(db_->delete_metrics_by_id(batch));
  }
  EXPECT_TRUE(db_->find_metrics(0).value().ids.empty());
  std::size_t again = 0;
  for (LoopBound bound(10000); db_->store_metrics({family("f", 1500)}); ++again) {
    ASSERT_TRUE(bound.next()) << "the queue never filled";
  }
  EXPECT_GE(again, count * 9 / 10);
}

}  // namespace
