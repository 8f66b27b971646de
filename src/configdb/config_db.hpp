#pragma once
// The configuration database: the agent's durable memory of the configurations the
// server sent, which one is desired and which one is in force, the file infos it
// fetched, what it deployed, the agent actions and the last Redfish computer system.
//
// One LMDB file opened once by start-up and shared by every controller. Every
// operation is one complete transaction; callers add no lock. The file stays
// locked (a blocking flock) for the life of the handle, so a second agent process
// waits in `open` until the first one ends.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configdb/decoded_config_cache.hpp"
#include "configdb/error.hpp"
#include "configdb/growing_env.hpp"
#include "configdb/result.hpp"
#include "lmdb/file_lock.hpp"
#include "proto/messages.hpp"
#include "settings/settings.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::configdb {

namespace v1 = brenvo::agent::v1;

// The map size a new file starts with. Configurations, file infos and actions are
// only ever added, so the map doubles whenever a write fills it; only a full disk
// stops a write.
inline constexpr std::size_t kConfigDbMapSize = std::size_t{64} << 20;

class ConfigDb {
 public:
  // Opens (creating when missing) the file at `path`; its directory must exist.
  // Waits while another process holds the file. Logs "Opened config db <path>".
  static Result<std::shared_ptr<ConfigDb>> open(const std::string& path);

  Result<void> delete_deployed_bundle(std::string_view name);
  Result<void> delete_deployed_file(std::string_view id);
  Result<void> delete_deployed_service(std::string_view name);
  Result<void> delete_unsynced_file(std::string_view id);
  Result<v1::AgentAction> find_action(std::string_view id);
  Result<v1::Bundle> find_deployed_bundle(std::string_view name);
  Result<std::vector<v1::Bundle>> find_deployed_bundles();
  Result<v1::Config> find_config(std::string_view id);
  // Two read transactions: the id, then the configuration. A write in between can
  // make it return a configuration other than the one current at the first read.
  // The stored record is read every time but decoded only when its bytes changed:
  // callers share one immutable copy.
  Result<SharedConfig> find_current_config();
  Result<std::string> find_current_config_id();
  // As find_current_config, for the desired configuration.
  Result<SharedConfig> find_desired_config();
  Result<std::string> find_desired_config_id();
  Result<v1::FileInfo> find_file_info(std::string_view id);
  Result<std::vector<v1::FileInfo>> find_deployed_files();
  // Downloads left at their names after their folder could not be synced: not
  // placed, yet the agent's own, so they go once no configuration names them.
  Result<std::vector<v1::FileInfo>> find_unsynced_files();
  Result<v1::ComputerSystem> find_last_redfish_computer_system();
  Result<std::vector<v1::SystemdService>> find_deployed_services();
  // The actions whose last stored state was not attempted, in the order of their ids.
  Result<std::vector<v1::AgentAction>> find_unattempted_actions();
  Result<void> store_action(const v1::AgentAction& action);
  Result<void> store_deployed_bundle(const v1::Bundle& bundle);
  Result<void> store_current_config_id(std::string_view id);
  // Stores the configuration and makes its id the desired one, in one transaction.
  Result<void> store_desired_config(const v1::Config& config);
  // Records the file as placed, and no longer as unsynced, in one transaction.
  Result<void> store_deployed_file(const v1::FileInfo& file_info);
  Result<void> store_file_info(const v1::FileInfo& file_info);
  Result<void> store_last_redfish_computer_system(const v1::ComputerSystem& system);
  Result<void> store_deployed_service(const v1::SystemdService& service);
  Result<void> store_unsynced_file(const v1::FileInfo& file_info);

  // One LMDB named database per bucket.
  struct Buckets {
    MDB_dbi actions = 0;
    MDB_dbi unattempted_action_ids = 0;
    MDB_dbi configs = 0;
    MDB_dbi defaults = 0;
    MDB_dbi file_infos = 0;
    MDB_dbi deployed_files = 0;
    MDB_dbi deployed_bundles = 0;
    MDB_dbi deployed_services = 0;
    MDB_dbi unsynced_files = 0;
  };

  ConfigDb(lmdb::FileLock lock, GrowingEnv env, Buckets buckets);

 private:
  Result<SharedConfig> find_shared_config(std::string_view id);

  lmdb::FileLock lock_;  // released after the environment is closed
  GrowingEnv env_;
  Buckets buckets_;
  DecodedConfigCache decoded_configs_;
};

// Opens the configuration database at the path the settings from `source` name.
// Fails with the settings error (settings::boxed) or the store's error.
std::expected<std::shared_ptr<ConfigDb>, util::BoxedError> open_config_db(const settings::SettingsSource& source);

}  // namespace brenvo_agent::configdb
