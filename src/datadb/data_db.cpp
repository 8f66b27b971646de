/*
 * An LMDB store with three named trees. The first is a queue of encoded metric families keyed by
 * 64-bit ids, the second a set of action ids awaiting acknowledgement, and the third an id
 * generator that keeps the next queue id. open creates the folder, takes an exclusive lock file,
 * opens the environment without meta-page sync, and starts a periodic flush that fsyncs and resets
 * the unsynced-byte count. Each public call enters through a shared lock on state_, which close
 * takes exclusively, so close waits for running calls and later ones fail as closed. Metrics can
 * be held in memory under reserved ids and queued later; close queues whatever is still held.
 */
#include "datadb/data_db.hpp"

#include <algorithm>
#include <filesystem>

#include "datadb/id_ranges.hpp"
#include "datadb/queue_key.hpp"
#include "datadb/store_error.hpp"
#include "lmdb/cursor.hpp"
#include "lmdb/txn.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "settings/configured_path.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::datadb {
namespace {

constexpr std::string_view kLogTarget = "brenvo_agent::datadb";
constexpr std::string_view kLockFile = "agent.lock";
// Key of the last issued queue id's successor in the id generator tree.
constexpr std::string_view kNextQueueId = "metricsQueue";
// Action ids carry a one-byte prefix: LMDB refuses empty keys.
constexpr char kKeyPrefix = 'k';

DataDbError closed() { return DataDbError::other("data db is closed"); }
std::unexpected<DataDbError> fail(const lmdb::Status& status) { return std::unexpected(from_store(status)); }

// The id "abc" becomes "kabc", and an empty id becomes "k".
std::string action_key(std::string_view id) { return std::string(1, kKeyPrefix).append(id); }

Result<DataDb::Trees> open_trees(const lmdb::Env& env) {
  auto txn = lmdb::Txn::begin(env, lmdb::Mode::Write);
  if (!txn) return fail(txn.error());
  DataDb::Trees trees;
  // All three trees are created if needed in one write transaction; their count matches max_dbs.
  const std::pair<const char*, MDB_dbi*> names[] = {
      {"metricsQueue", &trees.metrics_queue},
      {"unackedUpdatedActions", &trees.unacked_updated_actions},
      {"idGenerator", &trees.id_generator},
  };
  for (const auto& [name, dbi] : names) {
    auto opened = txn->open_db(name, true);
    if (!opened) return fail(opened.error());
    *dbi = *opened;
  }
  if (auto ok = txn->commit(); !ok) return fail(ok.error());
  return trees;
}

// The id the next queued entry gets; 0 in a fresh store.
Result<std::uint64_t> next_queue_id(const lmdb::Txn& txn, MDB_dbi id_generator) {
  auto stored = txn.find(id_generator, kNextQueueId);
  if (!stored) return fail(stored.error());
  if (!*stored) return 0;
  // A stored value that does not decode as a queue key makes the store incompatible rather than
  // restarting at 0.
  auto id = queue_id(**stored);
  if (!id) return std::unexpected(DataDbError::incompatible_value());
  return *id;
}

// The next queue id as the store keeps it; 0 where it cannot be read, as every
// store then fails with the reason.
std::uint64_t stored_next_queue_id(const lmdb::Env& env, MDB_dbi id_generator) {
  auto txn = lmdb::Txn::begin(env, lmdb::Mode::Read);
  if (!txn) return 0;
  return next_queue_id(*txn, id_generator).value_or(0);
}

DataDbError refusal(HoldRefused refused) {
  return refused == HoldRefused::closed ? closed() : DataDbError::other("metrics queue ids exhausted");
}

}  // namespace

Result<std::shared_ptr<DataDb>> DataDb::open(const std::string& path, DataDbOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(DataDbError::io_error(util::IoError::from_errno(ec.value())));
  // LockWait::Fail makes a second opener of the same folder fail at once instead of waiting.
  auto lock = lmdb::FileLock::acquire((std::filesystem::path(path) / kLockFile).string(), lmdb::LockWait::Fail);
  if (!lock) return std::unexpected(DataDbError::io_error(lock.error()));
  // MDB_NOMETASYNC skips the meta-page fsync at each commit, so durability rests on the explicit
  // syncs made by the flusher, close and the destructor.
  auto env = lmdb::Env::open(path, {.flags = MDB_NOMETASYNC, .map_size = options.map_size, .max_dbs = 3});
  if (!env) return fail(env.error());
  auto page_size = env->page_size();
  if (!page_size) return fail(page_size.error());
  auto trees = open_trees(*env);
  if (!trees) return std::unexpected(trees.error());
  const auto next_id = stored_next_queue_id(*env, trees->id_generator);
  // held_ starts from the stored next id, so held ids continue after the ones already queued.
  auto db = std::make_shared<DataDb>(std::move(*lock), std::move(*env), *trees, *page_size, next_id, options);
  auto flusher = PeriodicFlush::start(
      options.flush_period, [raw = db.get()] { return raw->flush_in_background(); }, *options.clock,
      *options.threads);
  if (!flusher) return std::unexpected(DataDbError::io_error(flusher.error()));
  db->flusher_ = std::move(*flusher);
  log::info(kLogTarget, "Opened data db {}", path);
  return db;
}

DataDb::DataDb(lmdb::FileLock lock, lmdb::Env env, Trees trees, std::size_t page_size, std::uint64_t next_queue_id,
               DataDbOptions options)
    : options_(options),
      page_size_(page_size),
      lock_(std::move(lock)),
      env_(std::move(env)),
      trees_(trees),
      held_(next_queue_id) {}

DataDb::~DataDb() {
  // Set first, so that flushes already starting return before they take the lock.
  closing_ = true;
  if (flusher_) flusher_->stop();
  if (env_) (void)env_.sync();
}

std::shared_lock<std::shared_mutex> DataDb::enter() {
  // Checked before taking the lock so that a close waiting for running operations
  // is not held off by new ones.
  if (closing_) return {};
  std::shared_lock hold(state_);
  // After close, env_ is false, so late callers get an empty lock as well.
  if (!env_) return {};
  return hold;
}

std::expected<void, DataDbError> DataDb::flush_in_background() {
  auto hold = enter();
  // A closed store counts as flushed, so the periodic task reports nothing after close.
  if (!hold.owns_lock()) return {};
  auto bytes = unsynced_bytes_.exchange(0);
  auto synced = env_.sync();
  if (synced) return {};
  // The count taken is added back on failure. With 100 bytes pending and a failed sync, 100 return
  // on top of anything written meanwhile.
  unsynced_bytes_ += bytes;
  return fail(synced.error());
}

Result<void> DataDb::close() {
  log::trace(kLogTarget, "close()");
  // Serializes closes; a second close finds env_ gone and returns closed.
  std::lock_guard one_at_a_time(close_mutex_);
  closing_ = true;
  if (flusher_) flusher_->stop();
  // Waits here until every call that has entered has left.
  std::unique_lock hold(state_);
  if (!env_) return std::unexpected(closed());
  // Held metrics are queued before the sync, so they reach the disk along with it.
  queue_every_hold();
  auto bytes = unsynced_bytes_.exchange(0);
  auto synced = env_.sync();
  // The environment is closed and the lock released even when the sync failed.
  env_.close();
  lock_.release();
  if (!synced) return fail(synced.error());
  log::debug(kLogTarget, "flushed {} bytes to disk before fsync", bytes);
  return {};
}

Result<void> DataDb::delete_unacked_updated_action_id(std::string_view id) {
  log::trace(kLogTarget, "delete_unacked_updated_action_id({})", id);
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
  if (!txn) return fail(txn.error());
  auto key = action_key(id);
  if (auto removed = txn->erase(trees_.unacked_updated_actions, key); !removed) return fail(removed.error());
  if (auto ok = txn->commit(); !ok) return fail(ok.error());
  // The key size stands for the bytes changed, for the flush log.
  unsynced_bytes_ += key.size();
  return {};
}

Result<void> DataDb::delete_metrics_by_id(std::span<const std::uint64_t> ids) {
  if (log::enabled(log::Level::Trace)) {
    log::trace(kLogTarget, "delete_metrics_by_id({};{})", log::lazy([&] { return id_ranges_text(ids); }), ids.size());
  }
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  // A failed transaction is reported with the store's own text.
  auto failed = [](const lmdb::Status& status) { return std::unexpected(DataDbError::other(status.text())); };
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
  if (!txn) return failed(txn.error());
  for (auto id : ids) {
    // One failed erase returns before commit, so none of the batch's erasures are committed.
    if (auto removed = txn->erase(trees_.metrics_queue, queue_key(id)); !removed) return failed(removed.error());
  }
  if (auto ok = txn->commit(); !ok) return failed(ok.error());
  // Counts 8 bytes per removed id.
  unsynced_bytes_ += 8 * ids.size();
  return {};
}

Result<QueuedMetrics> DataDb::find_metrics(std::uint16_t limit) {
  log::trace(kLogTarget, "find_metrics({})", limit);
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  auto iteration_failed = [](const lmdb::Status& status) {
    log::error(kLogTarget, "Failed iterating through queued metrics: {}", status.text());
    return fail(status);
  };
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Read);
  if (!txn) return fail(txn.error());
  auto cursor = lmdb::Cursor::open(*txn, trees_.metrics_queue);
  if (!cursor) return iteration_failed(cursor.error());
  QueuedMetrics queued;
  // A limit of 0 reads every entry. Limit 2 over 5 entries returns the first two in cursor order.
  while (limit == 0 || queued.ids.size() < limit) {
    auto entry = cursor->next();
    if (!entry) return iteration_failed(entry.error());
    if (!*entry) break;
    auto id = queue_id((*entry)->key);
    auto family = proto::decode_as<v1::MetricFamily>((*entry)->value);
    // One entry that cannot be decoded fails the whole read.
    if (!id || !family) return std::unexpected(DataDbError::incompatible_value());
    queued.ids.push_back(*id);
    queued.families.push_back(std::move(*family));
  }
  return queued;
}

Result<std::vector<std::string>> DataDb::find_unacked_updated_action_ids() {
  log::trace(kLogTarget, "find_unacked_updated_action_ids()");
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  auto iteration_failed = [](const lmdb::Status& status) {
    log::error(kLogTarget, "Failed iterating through queued unacked succeeded actions: {}", status.text());
    return fail(status);
  };
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Read);
  if (!txn) return fail(txn.error());
  auto cursor = lmdb::Cursor::open(*txn, trees_.unacked_updated_actions);
  if (!cursor) return iteration_failed(cursor.error());
  std::vector<std::string> ids;
  while (true) {
    auto entry = cursor->next();
    if (!entry) return iteration_failed(entry.error());
    if (!*entry) return ids;
    auto key = (*entry)->key;
    // Every key must carry the prefix that action_key adds.
    if (key.empty() || key.front() != kKeyPrefix) return std::unexpected(DataDbError::incompatible_value());
    key.remove_prefix(1);
    if (util::check_utf8(key)) return std::unexpected(DataDbError::incompatible_value());
    ids.emplace_back(key);
  }
}

Result<std::vector<std::uint64_t>> DataDb::store_metrics(std::vector<v1::MetricFamily> families) {
  log::trace(kLogTarget, "store_metrics({})", families.size());
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  // No ids are passed, so store draws a fresh range.
  return store(std::move(families), std::nullopt);
}

Result<std::uint64_t> DataDb::hold_metrics(std::size_t count, HeldFamilies families) {
  // Only reserves ids in memory; nothing is written to the store.
  auto hold = held_.add(count, std::move(families));
  if (!hold) return std::unexpected(refusal(hold.error()));
  return *hold;
}

void DataDb::drop_held_metrics(std::uint64_t hold) { (void)held_.take(hold); }

Result<DataDb::HeldQueued> DataDb::queue_held_metrics(std::uint64_t hold) {
  log::trace(kLogTarget, "queue_held_metrics({})", hold);
  // Entered before the hold is taken: a close waits for this call, or finds the
  // hold still kept and queues it itself.
  auto entered = enter();
  // Close has already taken over, and its own queue_every_hold queues this hold.
  if (!entered.owns_lock()) return HeldQueued{.ids = {}, .left_to_close = true};
  auto held = held_.take(hold);
  // An unknown hold, already taken or dropped, gives an empty result instead of an error.
  if (!held) return HeldQueued{};
  auto ids = store(held->families(), held->ids);
  if (!ids) return std::unexpected(ids.error());
  return HeldQueued{.ids = std::move(*ids)};
}

void DataDb::queue_every_hold() {
  for (auto& held : held_.end()) {
    // Failures are logged, not returned, so close goes on to sync and release.
    if (auto stored = store(held.families(), held.ids); !stored) {
      log::error(kLogTarget, "Failed queueing metrics whose upload is still out: {}", stored.error().debug());
    }
  }
}

Result<std::vector<std::uint64_t>> DataDb::store(std::vector<v1::MetricFamily> families, std::optional<IdRange> ids) {
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
  if (!txn) return fail(txn.error());
  // Read inside the same write transaction, so concurrent stores cannot hand out the same next id.
  auto stored_next = next_queue_id(*txn, trees_.id_generator);
  if (!stored_next) return std::unexpected(stored_next.error());
  if (!ids) ids = held_.take_ids(families.size(), *stored_next);
  if (!ids) return std::unexpected(DataDbError::other("metrics queue ids exhausted"));
  // More families than ids would overwrite the entries of the ids that follow.
  if (ids->count != families.size()) return std::unexpected(DataDbError::other("held metrics do not match their ids"));
  std::vector<std::uint64_t> stored;
  stored.reserve(families.size());
  std::uint64_t written = 0;
  for (const auto& family : families) {
    auto value = proto::encode(family);
    auto pages = txn->pages(trees_.metrics_queue);
    if (!pages) return fail(pages.error());
    // The queue tree's pages times the page size, plus the new value, must fit the limit. With 10
    // pages of 4096 bytes, a 500-byte value gives 41460; with a 40000 limit, the whole batch fails
    // uncommitted.
    if (*pages * page_size_ + value.size() > options_.queue_limit) {
      return std::unexpected(DataDbError::other(std::string(kFullText)));
    }
    const auto id = ids->first + stored.size();
    auto key = queue_key(id);
    if (auto ok = txn->put(trees_.metrics_queue, key, value); !ok) return fail(ok.error());
    stored.push_back(id);
    written += key.size() + value.size();
  }
  // Held ids queued late lie below ids already stored: the stored next id never
  // goes back, so the next run never reuses an id in the queue.
  const auto next = std::max(*stored_next, ids->first + ids->count);
  if (auto ok = txn->put(trees_.id_generator, kNextQueueId, queue_key(next)); !ok) return fail(ok.error());
  if (auto ok = txn->commit(); !ok) return fail(ok.error());
  unsynced_bytes_ += written;
  return stored;
}

Result<void> DataDb::store_unacked_updated_action_id(std::string_view id) {
  log::trace(kLogTarget, "store_unacked_updated_action_id({})", id);
  auto hold = enter();
  if (!hold.owns_lock()) return std::unexpected(closed());
  auto txn = lmdb::Txn::begin(env_, lmdb::Mode::Write);
  if (!txn) return fail(txn.error());
  auto key = action_key(id);
  // An empty value: the key's presence is the record, and storing the same id again leaves one
  // entry.
  if (auto ok = txn->put(trees_.unacked_updated_actions, key, {}); !ok) return fail(ok.error());
  if (auto ok = txn->commit(); !ok) return fail(ok.error());
  unsynced_bytes_ += key.size();
  return {};
}

std::expected<std::shared_ptr<DataDb>, util::BoxedError> open_data_db(const settings::SettingsSource& source,
                                                                       DataDbOptions options) {
  // Opens the store at the configured data db path.
  return settings::open_at_configured_path(source, &settings::Settings::datadb_path,
                                           [&](const std::string& path) { return DataDb::open(path, options); });
}

}  // namespace brenvo_agent::datadb
