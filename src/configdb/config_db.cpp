/*
 * Keeps the agent's persistent state in one LMDB file holding nine named buckets: actions with an
 * index of unattempted ones, configs, file records, deployed bundles, files and services, and a
 * defaults bucket with fixed keys. open takes a blocking file lock, opens the environment, wraps
 * it in GrowingEnv and opens every bucket once. Each operation then runs as one transaction.
 * Operations that touch two buckets do so within a single write transaction with one commit.
 */
#include "configdb/config_db.hpp"

#include "configdb/bucket_io.hpp"
#include "configdb/store_error.hpp"
#include "log/log.hpp"
#include "proto/codec.hpp"
#include "settings/configured_path.hpp"

namespace brenvo_agent::configdb {
namespace {

constexpr std::string_view kLogTarget = "brenvo_agent::configdb";
// Fixed keys in the defaults bucket. The two config ids are stored as text, and the last Redfish
// computer system as an encoded message.
constexpr std::string_view kCurrentConfigId = "currentConfigID";
constexpr std::string_view kDesiredConfigId = "desiredConfigID";
constexpr std::string_view kLastRedfishComputerSystem = "lastRedfishComputerSystem";

using namespace bucket_io;

// Every bucket is opened (and created) once here, in one write transaction, so the
// operations never open a database handle while other transactions run. An empty
// bucket reads exactly like a missing one: not found, or an empty list.
Result<ConfigDb::Buckets> open_buckets(const lmdb::Env& env) {
  auto txn = begin(env, lmdb::Mode::Write);
  if (!txn) return std::unexpected(txn.error());
  ConfigDb::Buckets buckets;
  const std::pair<const char*, MDB_dbi*> names[] = {
      {"actions", &buckets.actions},
      {"unattemptedActionIDs", &buckets.unattempted_action_ids},
      {"configs", &buckets.configs},
      {"default", &buckets.defaults},
      {"fileInfos", &buckets.file_infos},
      {"deployedFiles", &buckets.deployed_files},
      {"deployedBundles", &buckets.deployed_bundles},
      {"deployedServices", &buckets.deployed_services},
      // Added later: a file of an earlier version gains it, empty, when opened.
      {"unsyncedFiles", &buckets.unsynced_files},
  };
  // Each handle is written through its pointer into `buckets`. A name that cannot be opened or
  // created fails the whole open.
  for (const auto& [name, dbi] : names) {
    auto opened = txn->open_db(name, true);
    if (!opened) return std::unexpected(from_store(opened.error()));
    *dbi = *opened;
  }
  // LMDB makes handles opened in a transaction usable by other transactions only after that
  // transaction commits.
  if (auto ok = commit(*txn); !ok) return std::unexpected(ok.error());
  return buckets;
}

}  // namespace

Result<std::shared_ptr<ConfigDb>> ConfigDb::open(const std::string& path) {
  // A second opener of the same path waits here. The lock is handed to the ConfigDb and kept in
  // lock_.
  auto lock = lmdb::FileLock::acquire(path, lmdb::LockWait::Block);
  if (!lock) return std::unexpected(ConfigDbError::io_error(lock.error()));
  // MDB_NOSUBDIR makes `path` the data file itself rather than a directory. max_dbs 9 matches the
  // nine buckets, so adding a bucket means raising it.
  auto opened = lmdb::Env::open(path, {.flags = MDB_NOSUBDIR, .map_size = kConfigDbMapSize, .max_dbs = 9});
  if (!opened) return std::unexpected(from_store(opened.error()));
  auto env = GrowingEnv::open(std::move(*opened));
  if (!env) return std::unexpected(env.error());
  auto buckets = open_buckets(env->env());
  if (!buckets) return std::unexpected(buckets.error());
  log::info(kLogTarget, "Opened config db {}", path);
  return std::make_shared<ConfigDb>(std::move(*lock), std::move(*env), *buckets);
}

ConfigDb::ConfigDb(lmdb::FileLock lock, GrowingEnv env, Buckets buckets)
    : lock_(std::move(lock)), env_(std::move(env)), buckets_(buckets) {}

Result<void> ConfigDb::delete_deployed_bundle(std::string_view name) {
  // Bundles and services are keyed by name; files, actions and configs are keyed by id.
  return erase(env_, buckets_.deployed_bundles, name);
}

Result<void> ConfigDb::delete_deployed_file(std::string_view id) { return erase(env_, buckets_.deployed_files, id); }

Result<void> ConfigDb::delete_unsynced_file(std::string_view id) { return erase(env_, buckets_.unsynced_files, id); }

Result<void> ConfigDb::delete_deployed_service(std::string_view name) {
  return erase(env_, buckets_.deployed_services, name);
}

Result<v1::AgentAction> ConfigDb::find_action(std::string_view id) {
  return read_one<v1::AgentAction>(env_, buckets_.actions, id);
}

Result<v1::Bundle> ConfigDb::find_deployed_bundle(std::string_view name) {
  return read_one<v1::Bundle>(env_, buckets_.deployed_bundles, name);
}

Result<std::vector<v1::Bundle>> ConfigDb::find_deployed_bundles() {
  return read_all<v1::Bundle>(env_, buckets_.deployed_bundles);
}

Result<v1::Config> ConfigDb::find_config(std::string_view id) {
  return read_one<v1::Config>(env_, buckets_.configs, id);
}

Result<SharedConfig> ConfigDb::find_shared_config(std::string_view id) {
  // The raw bytes go to decoded_configs_ while the read transaction is still open, because the
  // view into the map is valid only until then.
  return env_.run([&](const lmdb::Env& store) -> Result<SharedConfig> {
    auto txn = begin(store, lmdb::Mode::Read);
    if (!txn) return std::unexpected(txn.error());
    auto bytes = get(*txn, buckets_.configs, id);
    if (!bytes) return std::unexpected(bytes.error());
    return decoded_configs_.get(*bytes);
  });
}

Result<SharedConfig> ConfigDb::find_current_config() {
  // The id and the config are read in two separate transactions. If no current id is stored, this
  // gives NotFound.
  auto id = find_current_config_id();
  if (!id) return std::unexpected(id.error());
  return find_shared_config(*id);
}

Result<std::string> ConfigDb::find_current_config_id() {
  return read_text(env_, buckets_.defaults, kCurrentConfigId);
}

Result<SharedConfig> ConfigDb::find_desired_config() {
  auto id = find_desired_config_id();
  if (!id) return std::unexpected(id.error());
  return find_shared_config(*id);
}

Result<std::string> ConfigDb::find_desired_config_id() {
  return read_text(env_, buckets_.defaults, kDesiredConfigId);
}

Result<v1::FileInfo> ConfigDb::find_file_info(std::string_view id) {
  return read_one<v1::FileInfo>(env_, buckets_.file_infos, id);
}

Result<std::vector<v1::FileInfo>> ConfigDb::find_deployed_files() {
  return read_all<v1::FileInfo>(env_, buckets_.deployed_files);
}

Result<std::vector<v1::FileInfo>> ConfigDb::find_unsynced_files() {
  return read_all<v1::FileInfo>(env_, buckets_.unsynced_files);
}

Result<v1::ComputerSystem> ConfigDb::find_last_redfish_computer_system() {
  // Shares the defaults bucket with the config ids, under its own fixed key.
  return read_one<v1::ComputerSystem>(env_, buckets_.defaults, kLastRedfishComputerSystem);
}

Result<std::vector<v1::SystemdService>> ConfigDb::find_deployed_services() {
  return read_all<v1::SystemdService>(env_, buckets_.deployed_services);
}

Result<std::vector<v1::AgentAction>> ConfigDb::find_unattempted_actions() {
  return env_.run([&](const lmdb::Env& env) -> Result<std::vector<v1::AgentAction>> {
    auto txn = begin(env, lmdb::Mode::Read);
    if (!txn) return std::unexpected(txn.error());
    // The index holds only keys, each the prefixed id of an action; its values are empty.
    auto walk = cursor(*txn, buckets_.unattempted_action_ids);
    if (!walk) return std::unexpected(walk.error());
    std::vector<v1::AgentAction> actions;
    while (true) {
      auto entry = next(*walk);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return actions;
      auto id = id_of((*entry)->key);
      if (!id) return std::unexpected(id.error());
      // Each action is read in the same transaction as the index. An indexed id with no stored
      // action gives NotFound and fails the whole list.
      auto bytes = get(*txn, buckets_.actions, *id);
      if (!bytes) return std::unexpected(bytes.error());
      auto action = decode<v1::AgentAction>(*bytes);
      if (!action) return std::unexpected(action.error());
      // Actions come out in the byte order of their ids.
      actions.push_back(std::move(*action));
    }
  });
}

Result<void> ConfigDb::store_action(const v1::AgentAction& action) {
  const auto bytes = proto::encode(action);
  return env_.run([&](const lmdb::Env& env) -> Result<void> {
    auto txn = begin(env, lmdb::Mode::Write);
    if (!txn) return std::unexpected(txn.error());
    if (auto ok = put(*txn, buckets_.actions, action.id(), bytes); !ok) return ok;
    // The action and its index entry change in one transaction. An unattempted action gets an
    // empty-valued index key, and an attempted one loses it.
    if (!action.attempted()) {
      if (auto ok = put(*txn, buckets_.unattempted_action_ids, action.id(), {}); !ok) return ok;
    } else if (auto removed = txn->erase(buckets_.unattempted_action_ids, key_of(action.id())); !removed) {
      return std::unexpected(from_store(removed.error()));
    }
    return commit(*txn);
  });
}

Result<void> ConfigDb::store_deployed_bundle(const v1::Bundle& bundle) {
  return write(env_, buckets_.deployed_bundles, bundle.name(), proto::encode(bundle));
}

Result<void> ConfigDb::store_current_config_id(std::string_view id) {
  // Only the id is written; nothing checks that a config with this id is stored.
  return write(env_, buckets_.defaults, kCurrentConfigId, id);
}

Result<void> ConfigDb::store_desired_config(const v1::Config& config) {
  const auto bytes = proto::encode(config);
  return env_.run([&](const lmdb::Env& env) -> Result<void> {
    auto txn = begin(env, lmdb::Mode::Write);
    if (!txn) return std::unexpected(txn.error());
    // The config and the desired id that points at it are written in one transaction and commit
    // together.
    if (auto ok = put(*txn, buckets_.configs, config.id(), bytes); !ok) return ok;
    if (auto ok = put(*txn, buckets_.defaults, kDesiredConfigId, config.id()); !ok) return ok;
    return commit(*txn);
  });
}

Result<void> ConfigDb::store_deployed_file(const v1::FileInfo& file_info) {
  const auto bytes = proto::encode(file_info);
  return env_.run([&](const lmdb::Env& env) -> Result<void> {
    auto txn = begin(env, lmdb::Mode::Write);
    if (!txn) return std::unexpected(txn.error());
    if (auto ok = put(*txn, buckets_.deployed_files, file_info.id(), bytes); !ok) return ok;
    // Deploying a file also drops it from the unsynced bucket in the same transaction. A file that
    // was never unsynced causes no error.
    if (auto removed = txn->erase(buckets_.unsynced_files, key_of(file_info.id())); !removed) {
      return std::unexpected(from_store(removed.error()));
    }
    return commit(*txn);
  });
}

Result<void> ConfigDb::store_file_info(const v1::FileInfo& file_info) {
  return write(env_, buckets_.file_infos, file_info.id(), proto::encode(file_info));
}

Result<void> ConfigDb::store_last_redfish_computer_system(const v1::ComputerSystem& system) {
  return write(env_, buckets_.defaults, kLastRedfishComputerSystem, proto::encode(system));
}

Result<void> ConfigDb::store_deployed_service(const v1::SystemdService& service) {
  return write(env_, buckets_.deployed_services, service.name(), proto::encode(service));
}

Result<void> ConfigDb::store_unsynced_file(const v1::FileInfo& file_info) {
  return write(env_, buckets_.unsynced_files, file_info.id(), proto::encode(file_info));
}

std::expected<std::shared_ptr<ConfigDb>, util::BoxedError> open_config_db(const settings::SettingsSource& source) {
  // Hands the configured configdb path and ConfigDb::open to the settings helper.
  return settings::open_at_configured_path(source, &settings::Settings::configdb_path, &ConfigDb::open);
}

}  // namespace brenvo_agent::configdb
