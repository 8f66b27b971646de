#include "controller/download/download_controller.hpp"

#include <algorithm>
#include <optional>

#include "api/agent_client.hpp"
#include "controller/apiclient/handlers/redfish_computer_system.hpp"
#include "controller/download/download_file.hpp"
#include "controller/download/download_folder.hpp"
#include "controller/download/download_file_infos.hpp"
#include "controller/download/partial_file.hpp"
#include "controller/file/is_provisioned.hpp"
#include "controller/lua_task.hpp"
#include "log/log.hpp"
#include "proto/computer_system.hpp"
#include "proto/debug_text.hpp"

namespace brenvo_agent::controller::download {
namespace {

namespace v1 = brenvo::agent::v1;
using configdb::ConfigDbError;
constexpr const char* kTarget = "brenvo_agent::controller::download";
constexpr const char* kPassTarget = "brenvo_agent::controller::download::run_downloads";

bool is_not_found(const ConfigDbError& error) { return error.kind == ConfigDbError::Kind::NotFound; }

// Whether the file of `info` was recorded once it was on disk. A download whose
// folder could not be synced is left at its name recorded only as unsynced: it
// is downloaded again, though a file of the right size is there. When the
// records cannot be read, a file of the right size is taken as downloaded.
bool recorded(const std::optional<std::vector<v1::FileInfo>>& records, const v1::FileInfo& info) {
  if (!records) return true;
  return std::ranges::any_of(*records, [&](const v1::FileInfo& r) { return r.id() == info.id() && r.size() == info.size(); });
}

std::expected<void, util::BoxedError> download_missing(const DownloadContext& context,
                                                       const std::vector<v1::FileInfo>& infos) {
  std::optional<std::vector<v1::FileInfo>> records;
  if (auto found = context.config_db.find_deployed_files()) {
    records = std::move(*found);
  } else {
    log::error(kPassTarget, "Failed loading deployed files: {}", found.error().debug());
  }
  for (const auto& info : infos) {
    auto present = file::is_provisioned(context.env.paths, info);
    if (!present) {
      log::error(kPassTarget, "Failed determining whether file is provisioned: {}", present.error());
      continue;
    }
    if (*present && recorded(records, info)) continue;
    if (auto done = download_file(context, info); !done) {
      log::error(kPassTarget, "Failed downloading file: {}", done.error().error.debug);
      if (!done.error().pass_goes_on) return std::unexpected(done.error().error);
    }
  }
  return {};
}

// The device's ComputerSystem, resolved on a Lua thread of its own: a script reads
// the BitScope station's fields, and the pass's thread has the default stack, on
// which Lua does not run. Nothing when it cannot be resolved.
std::optional<v1::ComputerSystem> resolve_computer_system(const DownloadContext& context) {
  std::optional<std::expected<v1::ComputerSystem, api::Status>> resolved;
  auto ran = run_on_lua_thread(*context.env.threads, [&] {
    resolved = apiclient::handlers::handle_get_redfish_computer_system_request(context.env, context.config_db,
                                                                               context.bitscope);
  });
  if (!ran) {
    log::error(kPassTarget, "Failed resolving redfish computer system: {}", ran.error().text);
    return std::nullopt;
  }
  if (!*resolved) return std::nullopt;
  return std::move(**resolved);
}

// Sends the device's ComputerSystem when it differs from the one stored before.
void report_redfish(const DownloadContext& context, const v1::Config& config) {
  std::optional<v1::ComputerSystem> before;
  if (auto stored = context.config_db.find_last_redfish_computer_system()) before = std::move(*stored);
  auto now = resolve_computer_system(context);
  if (!now || proto::computer_system_eq(before, *now)) return;
  v1::StoreRedfishComputerSystemRequest request;
  *request.mutable_computer_system() = proto::computer_system_clone(*now);
  request.set_agent_id(config.agent_id());
  const auto client = api::new_agent_client(context.channel, context.env.settings, context.env.periods.api_call);
  auto sent = client.store_redfish_computer_system(request);
  if (sent) {
    log::debug(kPassTarget, "Sent updated Redfish ComputerSystem Some({})",
               log::lazy([&] { return proto::debug_text(*now); }));
  } else {
    log::error(kPassTarget, "Failed sending redfish computer system response: {}", sent.error().debug());
  }
}

std::expected<void, util::BoxedError> activate(const DownloadContext& context, const v1::Config& config) {
  auto current = context.config_db.find_current_config_id();
  if (!current && !is_not_found(current.error())) return std::unexpected(util::BoxedError::from(current.error()));
  if (config.id() == current.value_or("")) return {};
  if (auto stored = context.config_db.store_current_config_id(config.id()); !stored) {
    return std::unexpected(util::BoxedError::from(stored.error()));
  }
  log::info(kPassTarget, "Activated new config {}", config.id());
  report_redfish(context, config);
  return {};
}

// An older agent left the folder readable by all, and maybe temporary files of a
// download it did not finish.
void prepare_download_folder(const std::filesystem::path& dir, std::chrono::system_clock::time_point built_at) {
  if (auto made = make_download_folder_private(dir); !made) {
    log::error(kPassTarget, "Failed making the download folder private: {}", made.error().text());
  }
  remove_partial_files(dir, built_at);
}

}  // namespace

std::expected<void, util::BoxedError> handle_downloads(const DownloadContext& context) {
  log::trace(kPassTarget, "handle_downloads()");
  auto config = context.config_db.find_desired_config();
  if (!config) {
    if (is_not_found(config.error())) return {};
    log::error(kPassTarget, "Failed loading desired config: {}", config.error().debug());
    return std::unexpected(util::BoxedError::from(config.error()));
  }
  auto infos = download_file_infos(context, **config);
  if (!infos) {
    log::error(kPassTarget, "Failed downloading file info's: {}", infos.error().debug);
    return std::unexpected(infos.error());
  }
  if (auto downloaded = download_missing(context, *infos); !downloaded) return downloaded;
  return activate(context, **config);
}

void run_downloads(const DownloadContext& context) {
  if (auto done = handle_downloads(context); !done) log::error(kPassTarget, "Failed downloading: {}", done.error().debug);
}

std::expected<void, util::BoxedError> DownloadController::start() {
  log::trace(kTarget, "start()");
  spawn_periodic(
      kPassTarget, env_.periods.reconcile,
      [env = env_, db = config_db_, channel = channel_, bitscope = bitscope_, built_at = built_at_,
       first = true]() mutable {
        if (std::exchange(first, false)) prepare_download_folder(env.paths.download_dir, built_at);
        run_downloads(DownloadContext{env, *db, channel, *bitscope});
      },
      *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::download
