#pragma once
// The data database: what the agent produced but could not deliver yet, the queue
// of metric families whose upload failed and the ids of actions whose update the
// server has not acknowledged. Families whose upload is still out are kept in
// memory, not written: `close` queues those still out, so that a shutdown during
// an upload loses nothing. Their queue ids are taken when they are held, so the
// queue keeps the order in which captures were taken, however their uploads end.
//
// An LMDB environment in its own directory, opened once by start-up and shared by
// every task; callers add no lock. A non-blocking flock on a lock file in the
// directory makes a second agent process fail at once. Commits write the data at
// once; a background thread syncs it to disk every `flush_period`, and `close`
// syncs at once.
//
// The map size bounds the whole store, so a long outage can never fill the disk:
// when the queue reaches `queue_limit`, store_metrics fails with an Other error
// (kFullText) and everything already queued stays. The limit is kept below the map
// size so that deleting delivered entries (copy-on-write needs free pages) always
// works on a full queue.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datadb/error.hpp"
#include "datadb/held_metrics.hpp"
#include "datadb/periodic_flush.hpp"
#include "lmdb/env.hpp"
#include "lmdb/file_lock.hpp"
#include "proto/messages.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"
#include "settings/settings.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::datadb {

namespace v1 = brenvo::agent::v1;

// The most the data db's file can ever take on disk.
inline constexpr std::size_t kDataDbMapSize = std::size_t{64} << 20;
// The most the metrics queue may hold (pages of its tree); the rest of the map is
// head room for the other trees and for deleting from a full queue.
inline constexpr std::size_t kMetricsQueueLimit = std::size_t{48} << 20;

struct DataDbOptions {
  std::size_t map_size = kDataDbMapSize;
  std::size_t queue_limit = kMetricsQueueLimit;
  std::chrono::milliseconds flush_period{1000};
  runtime::Clock* clock = &runtime::system_clock();              // the flush thread sleeps on it
  runtime::ThreadFactory* threads = &runtime::system_threads();  // starts the flush thread
};

template <typename T>
using Result = std::expected<T, DataDbError>;

// Queued families and their ids, index for index, in queue order.
struct QueuedMetrics {
  std::vector<std::uint64_t> ids;
  std::vector<v1::MetricFamily> families;
};

class DataDb {
 public:
  // Opens the store in directory `path`, creating it (and its parents) when
  // missing, and starts the flush thread; when that thread cannot be started the
  // open fails with IO and nothing stays open or locked. Logs "Opened data db <path>".
  static Result<std::shared_ptr<DataDb>> open(const std::string& path, DataDbOptions options = {});

  // Queues the families of every hold still kept (see hold_metrics), syncs
  // everything to disk and closes the store, releasing its lock. Operations
  // running at that moment complete first; every later call, close included,
  // fails with Other("data db is closed") and touches nothing.
  Result<void> close();
  Result<void> delete_unacked_updated_action_id(std::string_view id);
  // Removes the entries of `ids` in one transaction; ids not queued are no error.
  Result<void> delete_metrics_by_id(std::span<const std::uint64_t> ids);
  // Up to `limit` entries from the head of the queue (0: all of them).
  Result<QueuedMetrics> find_metrics(std::uint16_t limit);
  Result<std::vector<std::string>> find_unacked_updated_action_ids();
  // Queues the families in one transaction, each under a new id, and returns the
  // ids in the order of the families. On failure nothing of the call is queued.
  Result<std::vector<std::uint64_t>> store_metrics(std::vector<v1::MetricFamily> families);
  // What a hold puts in the queue: the families as the queue keeps them. It may
  // run on another thread than the one that took the hold, while the upload is
  // still out.
  using HeldFamilies = HeldMetrics::Families;
  // Keeps, in memory only, the `count` families of an upload that is out (what
  // `families` gives must be that many): nothing is written, and find_metrics
  // never gives them. Their queue ids are taken now, so wherever they are queued
  // later they stand behind what was queued or held before and ahead of what
  // comes after. Should the store close while the hold is kept, `close` queues
  // them. Gives the hold's number; fails as closed once the close has taken the
  // holds, and with Other("metrics queue ids exhausted").
  Result<std::uint64_t> hold_metrics(std::size_t count, HeldFamilies families);
  // The upload went through: the hold ends, nothing is written.
  void drop_held_metrics(std::uint64_t hold);
  // What queue_held_metrics did: queued the families under `ids`, or, the store
  // being closed, left them to the close, which queues every hold still kept.
  struct HeldQueued {
    std::vector<std::uint64_t> ids;
    bool left_to_close = false;
  };
  // The upload failed: queues the hold's families under the hold's ids, as one
  // transaction like store_metrics, and ends the hold. A hold no longer kept
  // queues nothing.
  Result<HeldQueued> queue_held_metrics(std::uint64_t hold);
  Result<void> store_unacked_updated_action_id(std::string_view id);

  struct Trees {
    MDB_dbi metrics_queue = 0;
    MDB_dbi unacked_updated_actions = 0;
    MDB_dbi id_generator = 0;
  };

  DataDb(lmdb::FileLock lock, lmdb::Env env, Trees trees, std::size_t page_size, std::uint64_t next_queue_id,
         DataDbOptions options);
  ~DataDb();
  DataDb(const DataDb&) = delete;
  DataDb& operator=(const DataDb&) = delete;

 private:
  // A shared hold on the open store for one operation; empty once closed.
  std::shared_lock<std::shared_mutex> enter();
  std::expected<void, DataDbError> flush_in_background();
  // store_metrics with the store entered, under `ids` when given, else under ids
  // taken in the write transaction (so they follow those of every commit before).
  Result<std::vector<std::uint64_t>> store(std::vector<v1::MetricFamily> families, std::optional<IdRange> ids);
  // Queues what every kept hold gives, one transaction each, and ends the holds.
  void queue_every_hold();

  DataDbOptions options_;
  std::size_t page_size_ = 0;
  lmdb::FileLock lock_;  // released after the environment is closed
  lmdb::Env env_;
  Trees trees_;
  std::shared_mutex state_;        // shared by operations, exclusive for close
  std::atomic<bool> closing_{false};
  std::mutex close_mutex_;          // one close at a time
  std::atomic<std::uint64_t> unsynced_bytes_{0};
  std::unique_ptr<PeriodicFlush> flusher_;  // set by open once the store is built
  HeldMetrics held_;
};

// Opens the data database at the path the settings from `source` name. Fails with
// the settings error (settings::boxed) or the store's error.
std::expected<std::shared_ptr<DataDb>, util::BoxedError> open_data_db(const settings::SettingsSource& source,
                                                                       DataDbOptions options = {});

}  // namespace brenvo_agent::datadb
