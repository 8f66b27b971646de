/*
 * Exercises ConfigDb against a real store file in a fresh temporary folder per test. Each
 * ConfigDbTest opens the database while it is constructed, and the tests write and read
 * configurations, file records, bundles, services and actions through that handle. Results are
 * compared with MessageDifferencer or with the error values. When a test needs records the
 * database would not write itself, reopen_after releases the handle, plants or erases raw entries
 * through RawStore, then opens the file again. The last tests share one handle among threads and
 * grow the file past its starting map size.
 */
#include "configdb/config_db.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "configdb/raw_store.hpp"
#include "proto/codec.hpp"
#include "support/file_mode.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::configdb {
// gtest finds this through argument-dependent lookup, so it has to live in the error's own
// namespace. With it, a failed EXPECT_EQ on two errors prints their debug forms instead of raw
// bytes.
void PrintTo(const ConfigDbError& error, std::ostream* out) { *out << error.debug(); }
}  // namespace brenvo_agent::configdb

namespace {

using namespace brenvo_agent;
using configdb::ConfigDb;
using configdb::ConfigDbError;
using test_support::RawStore;
using test_support::TempDir;
namespace v1 = brenvo::agent::v1;

// Generated protobuf messages have no operator==, so records are compared field by field through
// MessageDifferencer.
MATCHER_P(EqualsProto, expected, "") { return google::protobuf::util::MessageDifferencer::Equals(arg, expected); }

// The error of a result, or a default error value (Other, no text) on success.
template <typename R>
typename R::error_type error_of(const R& result) {
  // Both arms of the conditional have R::error_type. This lets operations with different value
  // types reduce to one ConfigDbError, which the table in FreshFileFindsNothing can hold and
  // compare.
  return result ? typename R::error_type{} : result.error();
}

// Sets a plain string, a repeated field and a nested message. A round trip that lost a repeated or
// nested field would then fail EqualsProto.
v1::Config config(const std::string& id) {
  v1::Config c;
  c.set_id(id);
  c.set_agent_id("agent-1");
  c.add_file_ids("f1");
  c.add_bundles()->set_name("b1");
  return c;
}

// The size argument tells two records with the same id apart, as when a store with size 2 replaces
// one with size 1.
v1::FileInfo file_info(const std::string& id, std::uint32_t size = 10) {
  v1::FileInfo f;
  f.set_id(id);
  f.set_size(size);
  f.set_filename(id + ".bin");
  return f;
}

// `attempted` decides whether store_action puts the id in the unattempted set or takes it out.
v1::AgentAction action(const std::string& id, bool attempted) {
  v1::AgentAction a;
  a.set_id(id);
  a.set_action_verb("reboot");
  a.set_attempted(attempted);
  return a;
}

v1::Bundle bundle(const std::string& name) {
  v1::Bundle b;
  b.set_name(name);
  b.add_package_dependencies("curl");
  return b;
}

v1::SystemdService service(const std::string& name) {
  v1::SystemdService s;
  s.set_name(name);
  s.set_service_file_id("unit-" + name);
  s.set_started(true);
  return s;
}

// The requires-expression picks name() for record types that have that accessor and id() for the
// rest, at compile time. One helper can then list the keys of any list read.
template <typename T>
std::vector<std::string> ids_of(const std::vector<T>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) {
    if constexpr (requires { r.name(); }) {
      ids.push_back(r.name());
    } else {
      ids.push_back(r.id());
    }
  }
  return ids;
}

// Member order matters: dir_ and path_ are declared before db_, so they are initialised before
// open() runs in db_'s initialiser.
class ConfigDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConfigDb> open() { return open_at(path_); }
  // A failed open records a non-fatal failure with the error's debug text and returns nullptr, so
  // the calling test goes on running.
  std::shared_ptr<ConfigDb> open_at(const std::string& path) {
    auto db = ConfigDb::open(path);
    EXPECT_TRUE(db) << db.error().debug();
    return db ? *db : nullptr;
  }
  // Closes the database so the test can change the file underneath.
  void reopen_after(const std::function<void(RawStore&)>& change) {
    // The test's handle is released before RawStore opens the same file. The inner block then
    // closes RawStore's environment before ConfigDb opens again.
    db_.reset();
    {
      RawStore raw(path_, true);
      change(raw);
    }
    db_ = open();
  }

  TempDir dir_;
  std::string path_ = dir_ / "agent-config.db";
  std::shared_ptr<ConfigDb> db_ = open();
};

// On an empty store, every single-record read and every delete gives NotFound. The list reads
// instead succeed with empty vectors.
TEST_F(ConfigDbTest, FreshFileFindsNothing) {
  // Each operation's error, or the default (Other with no text) when it succeeded.
  const std::pair<const char*, std::function<ConfigDbError()>> single_reads[] = {
      {"find_action", [&] { return error_of(db_->find_action("a")); }},
      {"find_deployed_bundle", [&] { return error_of(db_->find_deployed_bundle("b")); }},
      {"find_config", [&] { return error_of(db_->find_config("c")); }},
      {"find_current_config", [&] { return error_of(db_->find_current_config()); }},
      {"find_current_config_id", [&] { return error_of(db_->find_current_config_id()); }},
      {"find_desired_config", [&] { return error_of(db_->find_desired_config()); }},
      {"find_desired_config_id", [&] { return error_of(db_->find_desired_config_id()); }},
      {"find_file_info", [&] { return error_of(db_->find_file_info("f")); }},
      {"find_last_redfish_computer_system",
       [&] { return error_of(db_->find_last_redfish_computer_system()); }},
      {"delete_deployed_bundle", [&] { return error_of(db_->delete_deployed_bundle("b")); }},
      {"delete_deployed_file", [&] { return error_of(db_->delete_deployed_file("f")); }},
      {"delete_deployed_service", [&] { return error_of(db_->delete_deployed_service("s")); }},
  };
  for (const auto& [name, operation] : single_reads) {
    EXPECT_EQ(operation(), ConfigDbError::not_found()) << name;
  }
  EXPECT_EQ(db_->find_deployed_files().value().size(), 0u);
  EXPECT_EQ(db_->find_deployed_bundles().value().size(), 0u);
  EXPECT_EQ(db_->find_deployed_services().value().size(), 0u);
  EXPECT_EQ(db_->find_unattempted_actions().value().size(), 0u);
}

// The handle made by the fixture is dropped first, so the capture sees only this open's record.
TEST_F(ConfigDbTest, OpenLogsPathAndFailsInMissingDirectory) {
  db_.reset();
  test_support::LogCapture capture(log::Level::Info);
  auto db = ConfigDb::open(path_);
  ASSERT_TRUE(db);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "brenvo_agent::configdb");
  EXPECT_EQ(records[0].message, "Opened config db " + path_);

  // The parent folder is not created. The open fails with errno 2, and the failure adds no log
  // record.
  auto missing = ConfigDb::open(dir_ / "no-such-dir/agent-config.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "I/O Error: No such file or directory (os error 2)");
  EXPECT_EQ(capture.records().size(), 1u);  // failures are not logged here
}

using test_support::mode_of;

// The configuration holds what the server deploys: the store and its lock are
// the agent's alone, also when an older agent made them readable by all.
TEST_F(ConfigDbTest, TheStoreIsPrivate) {
  // LMDB opened on a single file keeps its lock beside it as path plus "-lock", so both files are
  // checked.
  EXPECT_EQ(mode_of(path_), "0600");
  EXPECT_EQ(mode_of(path_ + "-lock"), "0600");
  EXPECT_EQ(mode_of(dir_.path()), "0700");  // its folder as it was (mkdtemp makes it 0700)
  // Both files are widened to 0644 while no handle is open, then the store is reopened. This
  // checks that open narrows existing modes back to 0600, not only the mode a new file is created
  // with.
  db_.reset();
  ::chmod(path_.c_str(), 0644);
  ::chmod((path_ + "-lock").c_str(), 0644);
  db_ = open();
  EXPECT_EQ(mode_of(path_), "0600");
  EXPECT_EQ(mode_of(path_ + "-lock"), "0600");
}

TEST_F(ConfigDbTest, OpenRefusesAFileThatIsNotADatabase) {
  std::string path = dir_ / "garbage.db";
  // 16384 'x' bytes make a file that LMDB refuses with MDB_INVALID. The database passes that on as
  // Kind::Other, not as an I/O error.
  std::ofstream(path) << std::string(16384, 'x');
  auto db = ConfigDb::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ConfigDbError::Kind::Other);
  EXPECT_EQ(db.error().to_string(), "Error: MDB_INVALID: File is not an LMDB file");
}

TEST_F(ConfigDbTest, DesiredConfigIsStoredWithoutTouchingTheCurrentOne) {
  // Storing a desired config keeps it under its id and sets the desired id. The current id stays
  // unset, so the current read is NotFound.
  ASSERT_TRUE(db_->store_desired_config(config("c1")));
  EXPECT_THAT(*db_->find_desired_config().value(), EqualsProto(config("c1")));
  EXPECT_EQ(db_->find_desired_config_id().value(), "c1");
  EXPECT_THAT(db_->find_config("c1").value(), EqualsProto(config("c1")));
  EXPECT_EQ(db_->find_current_config().error(), ConfigDbError::not_found());

  ASSERT_TRUE(db_->store_desired_config(config("c2")));
  EXPECT_EQ(db_->find_desired_config_id().value(), "c2");
  EXPECT_THAT(db_->find_config("c1").value(), EqualsProto(config("c1")));  // configs only grow
}

TEST_F(ConfigDbTest, CurrentConfigIdIsStoredWithoutCheck) {
  // The current id may name a config that is not stored. The current read stays NotFound until a
  // config with that id is stored, and after that it resolves without the id being stored again.
  ASSERT_TRUE(db_->store_current_config_id("c9"));
  EXPECT_EQ(db_->find_current_config_id().value(), "c9");
  EXPECT_EQ(db_->find_current_config().error(), ConfigDbError::not_found());
  ASSERT_TRUE(db_->store_desired_config(config("c9")));
  EXPECT_THAT(*db_->find_current_config().value(), EqualsProto(config("c9")));
}

// Every read goes to the store, but a record whose bytes did not change is not
// decoded again: the readers share the copy decoded before, which stays as it was
// for a reader holding it when the record changes.
TEST_F(ConfigDbTest, AConfigurationIsDecodedAgainOnlyWhenItsStoredBytesChange) {
  ASSERT_TRUE(db_->store_desired_config(config("c1")));
  ASSERT_TRUE(db_->store_current_config_id("c1"));
  // These are shared pointers, and EXPECT_EQ/NE below compare their addresses. Equal means the
  // same decoded object was handed out again. Current and desired both resolve to it here because
  // both ids are c1.
  const auto first = db_->find_current_config().value();
  EXPECT_EQ(db_->find_current_config().value(), first);
  EXPECT_EQ(db_->find_desired_config().value(), first);

  auto changed = config("c1");
  changed.set_agent_id("agent-2");
  // Changing agent_id changes the stored bytes under the same id, so the next read has to decode a
  // new object.
  ASSERT_TRUE(db_->store_desired_config(changed));
  const auto second = db_->find_current_config().value();
  EXPECT_NE(second, first);
  EXPECT_THAT(*second, EqualsProto(changed));
  EXPECT_THAT(*first, EqualsProto(config("c1")));
  EXPECT_EQ(db_->find_current_config().value(), second);

  // Pointing the current id at an unknown config gives NotFound, not the copy decoded earlier.
  ASSERT_TRUE(db_->store_current_config_id("c9"));
  EXPECT_EQ(db_->find_current_config().error(), ConfigDbError::not_found());
}

TEST_F(ConfigDbTest, EmptyIdIsAValidKey) {
  // The empty string works as a key for a config, for the current id and for an action.
  ASSERT_TRUE(db_->store_desired_config(config("")));
  EXPECT_EQ(db_->find_desired_config_id().value(), "");
  EXPECT_THAT(*db_->find_desired_config().value(), EqualsProto(config("")));
  ASSERT_TRUE(db_->store_current_config_id(""));
  EXPECT_THAT(*db_->find_current_config().value(), EqualsProto(config("")));
  ASSERT_TRUE(db_->store_action(action("", false)));
  EXPECT_EQ(ids_of(db_->find_unattempted_actions().value()), std::vector<std::string>{""});
}

TEST_F(ConfigDbTest, SingleRecordsRoundTrip) {
  v1::ComputerSystem system;
  system.set_uuid("sys");
  system.set_host_name("pi");
  ASSERT_TRUE(db_->store_last_redfish_computer_system(system));
  EXPECT_THAT(db_->find_last_redfish_computer_system().value(), EqualsProto(system));

  ASSERT_TRUE(db_->store_file_info(file_info("f1", 1)));
  // A second store with the same id replaces the record. store_file_info and store_deployed_file
  // write separate buckets, so the deployed list stays empty.
  ASSERT_TRUE(db_->store_file_info(file_info("f1", 2)));  // replaced whole
  EXPECT_THAT(db_->find_file_info("f1").value(), EqualsProto(file_info("f1", 2)));
  EXPECT_EQ(db_->find_deployed_files().value().size(), 0u);  // another bucket

  ASSERT_TRUE(db_->store_deployed_bundle(bundle("b1")));
  EXPECT_THAT(db_->find_deployed_bundle("b1").value(), EqualsProto(bundle("b1")));

  ASSERT_TRUE(db_->store_action(action("a1", true)));
  EXPECT_THAT(db_->find_action("a1").value(), EqualsProto(action("a1", true)));
}

TEST_F(ConfigDbTest, ListReadsAreInKeyOrder) {
  // Keys sort byte by byte: the empty key comes first, "B" (0x42) comes before "a" (0x61), and the
  // prefix "a" comes before "ab". The check on index 1 compares the whole "B" record, not just its
  // name.
  const std::vector<std::string> stored = {"b", "a", "", "ab", "B"};
  const std::vector<std::string> ordered = {"", "B", "a", "ab", "b"};
  for (const auto& id : stored) {
    ASSERT_TRUE(db_->store_deployed_file(file_info(id)));
    ASSERT_TRUE(db_->store_deployed_bundle(bundle(id)));
    ASSERT_TRUE(db_->store_deployed_service(service(id)));
  }
  EXPECT_EQ(ids_of(db_->find_deployed_files().value()), ordered);
  EXPECT_EQ(ids_of(db_->find_deployed_bundles().value()), ordered);
  EXPECT_EQ(ids_of(db_->find_deployed_services().value()), ordered);
  EXPECT_THAT(db_->find_deployed_services().value()[1], EqualsProto(service("B")));
}

TEST_F(ConfigDbTest, DeletesRemoveOneRecordOrReportNotFound) {
  ASSERT_TRUE(db_->store_deployed_file(file_info("f1")));
  ASSERT_TRUE(db_->store_deployed_file(file_info("f2")));
  // Deleting a missing key reports NotFound and leaves the other records alone. Deleting the same
  // key twice gives NotFound the second time.
  EXPECT_EQ(db_->delete_deployed_file("f3").error(), ConfigDbError::not_found());
  EXPECT_EQ(db_->find_deployed_files().value().size(), 2u);
  ASSERT_TRUE(db_->delete_deployed_file("f1"));
  EXPECT_EQ(ids_of(db_->find_deployed_files().value()), std::vector<std::string>{"f2"});
  EXPECT_EQ(db_->delete_deployed_file("f1").error(), ConfigDbError::not_found());

  ASSERT_TRUE(db_->store_deployed_bundle(bundle("b")));
  ASSERT_TRUE(db_->delete_deployed_bundle("b"));
  EXPECT_EQ(db_->find_deployed_bundle("b").error(), ConfigDbError::not_found());
  ASSERT_TRUE(db_->store_deployed_service(service("s")));
  ASSERT_TRUE(db_->delete_deployed_service("s"));
  EXPECT_EQ(db_->find_deployed_services().value().size(), 0u);
}

TEST_F(ConfigDbTest, StoreActionKeepsTheUnattemptedSet) {
  struct Step {
    v1::AgentAction stored;
    std::vector<std::string> unattempted;
  };
  // Each step stores one action and then expects the whole unattempted list, in key order. An id
  // stored unattempted twice is listed once. Storing an action as attempted takes its id out, and
  // this also succeeds for an id that was never in the set.
  const Step steps[] = {
      {action("a2", false), {"a2"}},
      {action("a1", false), {"a1", "a2"}},
      {action("a2", false), {"a1", "a2"}},  // stored again unattempted: still once
      {action("a3", true), {"a1", "a2"}},   // never unattempted: no error
      {action("a2", true), {"a1"}},
      {action("a2", true), {"a1"}},
      {action("a1", true), {}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(db_->store_action(step.stored));
    auto unattempted = db_->find_unattempted_actions();
    ASSERT_TRUE(unattempted);
    EXPECT_EQ(ids_of(*unattempted), step.unattempted) << step.stored.id() << " " << step.stored.attempted();
  }
  // The action record itself keeps the last state stored, which is attempted.
  EXPECT_THAT(db_->find_action("a2").value(), EqualsProto(action("a2", true)));
}

TEST_F(ConfigDbTest, UnattemptedActionsReturnTheLastStoredState) {
  auto first = action("a1", false);
  first.set_log("first");
  ASSERT_TRUE(db_->store_action(first));
  auto second = action("a1", false);
  second.set_log("second");
  ASSERT_TRUE(db_->store_action(second));
  // The unattempted list returns the action records, so the second store's log is the one seen.
  auto actions = db_->find_unattempted_actions().value();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_THAT(actions[0], EqualsProto(second));
}

TEST_F(ConfigDbTest, FailedWriteLeavesTheFileAsItWas) {
  // LMDB refuses keys above 511 bytes; the failure comes after part of the
  // transaction's work, which must not be kept.
  const std::string long_id(600, 'x');
  ASSERT_TRUE(db_->store_desired_config(config("c1")));
  ASSERT_TRUE(db_->store_action(action("a1", false)));

  // The long config id goes past LMDB's key limit. The desired id reads c1 afterwards, so no part
  // of the failed transaction was committed.
  auto stored = db_->store_desired_config(config(long_id));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ConfigDbError::Kind::Other);
  EXPECT_EQ(db_->find_desired_config_id().value(), "c1");

  // This action is marked attempted, but its long id fails the store. a1 therefore stays in the
  // unattempted set.
  auto long_action = action("a1", true);
  long_action.set_id(long_id);
  EXPECT_FALSE(db_->store_action(long_action));
  EXPECT_EQ(ids_of(db_->find_unattempted_actions().value()), std::vector<std::string>{"a1"});
}

TEST_F(ConfigDbTest, UndecodableRecordsAreIncompatible) {
  ASSERT_TRUE(db_->store_deployed_file(file_info("f1")));
  ASSERT_TRUE(db_->store_deployed_file(file_info("f3")));
  ASSERT_TRUE(db_->store_desired_config(config("c1")));
  // The planted keys put a "k" before the id the API uses, as in kc1 for config c1.
  reopen_after([](RawStore& raw) {
    raw.put("deployedFiles", "kf2", "\x0a\x09short");  // a text longer than the record
    raw.put("configs", "kc1", "\xff\xff");
    raw.put("default", "kcurrentConfigID", "\xff\xfe");  // not UTF-8
  });
  // A single bad record fails the whole list read; it is not skipped.
  EXPECT_EQ(db_->find_deployed_files().error(), ConfigDbError::incompatible_value());
  // The desired id is still c1, but the config stored under it no longer decodes.
  EXPECT_EQ(db_->find_desired_config().error(), ConfigDbError::incompatible_value());
  EXPECT_EQ(db_->find_current_config_id().error(), ConfigDbError::incompatible_value());
  // The current read fails on the id's own bytes, before any config is looked up.
  EXPECT_EQ(db_->find_current_config().error(), ConfigDbError::incompatible_value());
}

TEST_F(ConfigDbTest, UnattemptedIdWithoutActionIsNotFound) {
  ASSERT_TRUE(db_->store_action(action("a1", false)));
  ASSERT_TRUE(db_->store_action(action("a2", false)));
  // The unattempted set still holds a2, but a2's action record is gone. That makes the whole list
  // read NotFound.
  reopen_after([](RawStore& raw) { raw.erase("actions", "ka2"); });
  EXPECT_EQ(db_->find_unattempted_actions().error(), ConfigDbError::not_found());

  reopen_after([](RawStore& raw) {
    raw.erase("unattemptedActionIDs", "ka2");
    // An unattempted key whose id bytes are not UTF-8 makes the list read IncompatibleValue
    // instead.
    raw.put("unattemptedActionIDs", "k\xff", "");
  });
  EXPECT_EQ(db_->find_unattempted_actions().error(), ConfigDbError::incompatible_value());
}

TEST_F(ConfigDbTest, RecordsSurviveReopening) {
  // A config, the current id and a service are written, then the handle is closed and reopened, so
  // all three must come back from the file.
  ASSERT_TRUE(db_->store_desired_config(config("c1")));
  ASSERT_TRUE(db_->store_current_config_id("c1"));
  ASSERT_TRUE(db_->store_deployed_service(service("s")));
  db_.reset();
  db_ = open();
  EXPECT_THAT(*db_->find_current_config().value(), EqualsProto(config("c1")));
  EXPECT_EQ(ids_of(db_->find_deployed_services().value()), std::vector<std::string>{"s"});
}

// A download left at its name by a failed folder sync is recorded apart from the
// placed files, across a restart, until it is stored as placed or deleted. A file
// written before that record existed opens with none and keeps its records.
TEST_F(ConfigDbTest, AnUnsyncedFileIsRecordedApartUntilPlacedOrDeleted) {
  const std::string earlier = dir_ / "earlier.db";
  {
    // This file gets only a deployedFiles bucket, written directly. Opening it shows how a store
    // that has no unsynced records behaves.
    RawStore raw(earlier, true);
    raw.put("deployedFiles", "kf0", proto::encode(file_info("f0")));
  }
  db_ = open_at(earlier);
  EXPECT_EQ(ids_of(db_->find_deployed_files().value()), std::vector<std::string>{"f0"});
  EXPECT_TRUE(db_->find_unsynced_files().value().empty());

  // The unsynced records outlive a reopen and are kept apart from the deployed list, which still
  // holds only f0.
  for (const auto* id : {"f1", "f2"}) ASSERT_TRUE(db_->store_unsynced_file(file_info(id)));
  db_.reset();
  db_ = open_at(earlier);
  EXPECT_EQ(ids_of(db_->find_unsynced_files().value()), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_THAT(db_->find_unsynced_files().value()[0], EqualsProto(file_info("f1")));
  EXPECT_EQ(db_->find_deployed_files().value().size(), 1u);

  // Storing f1 as deployed also drops it from the unsynced list. Deleting f2 empties that list,
  // and a second delete of f2 reports NotFound.
  ASSERT_TRUE(db_->store_deployed_file(file_info("f1", 20)));
  EXPECT_EQ(ids_of(db_->find_unsynced_files().value()), std::vector<std::string>{"f2"});
  EXPECT_EQ(ids_of(db_->find_deployed_files().value()), (std::vector<std::string>{"f0", "f1"}));
  ASSERT_TRUE(db_->delete_unsynced_file("f2"));
  EXPECT_TRUE(db_->find_unsynced_files().value().empty());
  EXPECT_EQ(db_->delete_unsynced_file("f2").error(), ConfigDbError::not_found());
}

TEST_F(ConfigDbTest, ThreadsShareOneHandle) {
  // Eight threads run 50 rounds each on the one shared handle. Every read and write has to succeed
  // while the others write.
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string id = "a" + std::to_string(t) + "-" + std::to_string(r);
        if (!db_->store_action(action(id, false))) ++failures;
        if (!db_->find_unattempted_actions()) ++failures;
        // Each action is stored again as attempted when r is even, so 25 per thread stay
        // unattempted: 8 × 50 / 2 = 200 in all.
        if (!db_->store_action(action(id, r % 2 == 0))) ++failures;
        if (!db_->store_desired_config(config(id))) ++failures;
        if (!db_->find_desired_config()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // The odd rounds stayed unattempted.
  EXPECT_EQ(db_->find_unattempted_actions().value().size(), std::size_t{kThreads * kRounds / 2});
}

// Configurations are only ever added: writes go on past the map the file starts
// with, from threads that read at the same time, and a file grown that way opens
// again with everything in it.
TEST_F(ConfigDbTest, WritesGoOnPastTheInitialMapSize) {
  // kConfigSize is 512 KiB. Each writer stores eight configs more than its quarter of the initial
  // map holds, so together the four writers store 32 configs (16 MiB) past it.
  constexpr std::size_t kConfigSize = 512 << 10;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = configdb::kConfigDbMapSize / kConfigSize / kWriters + 8;  // 80 MiB in all
  auto big_config = [](int writer, int n) {
    auto c = config("c" + std::to_string(writer) + "-" + std::to_string(n));
    // An agent_id of 512 KiB of one letter makes each config about kConfigSize long. The letter
    // changes with n.
    c.set_agent_id(std::string(kConfigSize, static_cast<char>('a' + n % 26)));
    return c;
  };
  std::atomic<int> failures{0};
  // `finished` counts the writers that are done. The reader loop stops once all four are done, and
  // LoopBound caps it at a million rounds.
  std::atomic<int> finished{0};
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all five threads
    // before the checks below.
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 0; n < kPerWriter; ++n) {
          if (auto stored = db_->store_desired_config(big_config(w, n)); !stored) {
            ADD_FAILURE() << "writer " << w << " config " << n << ": " << stored.error().debug();
            ++failures;
          }
        }
        ++finished;
      });
    }
    // The reader accepts NotFound because, at the start, no writer may have stored a desired
    // config yet.
    threads.emplace_back([&] {
      for (test_support::LoopBound bound(1'000'000); finished < kWriters && bound.next();) {
        auto desired = db_->find_desired_config();
        if (!desired && desired.error() != ConfigDbError::not_found()) {
          ADD_FAILURE() << desired.error().debug();
          ++failures;
        }
      }
    });
  }
  ASSERT_EQ(failures, 0);
  // A file larger than kConfigDbMapSize shows that the map was grown while the writes went on.
  EXPECT_GT(std::filesystem::file_size(path_), configdb::kConfigDbMapSize);

  db_.reset();
  // After reopening, every config is read back whole, and one more write succeeds on the grown
  // file.
  db_ = open();
  ASSERT_TRUE(db_);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kPerWriter; ++n) {
      auto found = db_->find_config(big_config(w, n).id());
      ASSERT_TRUE(found) << found.error().debug();
      ASSERT_THAT(*found, EqualsProto(big_config(w, n)));
    }
  }
  ASSERT_TRUE(db_->store_desired_config(big_config(kWriters, 0)));
  EXPECT_THAT(*db_->find_desired_config().value(), EqualsProto(big_config(kWriters, 0)));
}

}  // namespace
