/*
 * Finds the stored file info for each file id of a configuration and fetches from the server the
 * infos the store lacks. look_up sorts the ids into known infos and missing ids.
 * download_file_infos returns the known infos at once when none is missing. Otherwise it builds
 * one client and fetches and stores each missing id through fetch_one, stopping at the first
 * failure. Fetched infos are stored but not returned.
 */
#include "controller/download/download_file_infos.hpp"

#include "api/agent_client.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/debug_text.hpp"

namespace brenvo_agent::controller::download {
namespace {

namespace v1 = brenvo::agent::v1;
using configdb::ConfigDbError;
constexpr const char* kTarget = "brenvo_agent::controller::download::download_file_infos";

// The result of look_up: the infos found in the store, in list order, and the ids the store
// reports as not found.
struct Lookup {
  std::vector<v1::FileInfo> known;
  std::vector<std::string> missing;
};

Lookup look_up(const DownloadContext& context, const v1::Config& config) {
  Lookup out;
  for (const auto& id : config.file_ids()) {
    // Ids that file_path refuses are logged and dropped before the store is asked, so they land in
    // neither list.
    if (auto path = file::file_path(context.env.paths, id); !path) {
      log::error(kTarget, "Failed loading file info: {}", path.error());
      continue;
    }
    auto info = context.config_db.find_file_info(id);
    if (info) {
      out.known.push_back(std::move(*info));
    } else if (info.error().kind == ConfigDbError::Kind::NotFound) {
      // Only NotFound marks an id for fetching. Any other lookup error is logged, and the id is
      // skipped this pass.
      out.missing.push_back(id);
    } else {
      log::error(kTarget, "Failed loading file info: {}", info.error().debug());
    }
  }
  return out;
}

std::string ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  // The separator goes before every id but the first.
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + util::quoted(ids[i]);
  return out + "]";
}

std::expected<v1::FileInfo, api::Status> request_file_info(const api::AgentClient& client,
                                                                 const std::string& id) {
  v1::GetFileInfoRequest request;
  request.set_file_id(id);
  auto response = client.get_file_info(request);
  if (!response) return std::unexpected(response.error());
  // A response without a file_info is turned into an Internal status, so the caller sees it as a
  // failed call.
  if (!response->has_file_info()) {
    return std::unexpected(api::Status(api::Code::Internal, "GetFileInfoResponse without a file_info"));
  }
  return response->file_info();
}

// Fetches and stores the info of one missing id; a refused id in the answer is
// logged and not stored.
std::expected<void, util::BoxedError> fetch_one(const DownloadContext& context, const api::AgentClient& client,
                                                const std::string& id) {
  auto info = request_file_info(client, id);
  if (!info) {
    log::error(kTarget, "Failed requesting file info: {}", info.error().to_string());
    return std::unexpected(util::BoxedError::from(info.error()));
  }
  log::debug(kTarget, "Downloaded {}", log::lazy([&] { return proto::debug_text(*info); }));
  // An id in the answer that file_path refuses is logged and not stored, and the pass goes on.
  // Only a failed request or a failed store ends it.
  if (auto path = file::file_path(context.env.paths, info->id()); !path) {
    log::error(kTarget, "Failed requesting file info: {}", path.error());
    return {};
  }
  if (auto stored = context.config_db.store_file_info(*info); !stored) {
    log::error(kTarget, "Failed storing file info: {}", stored.error().to_string());
    return std::unexpected(util::BoxedError::from(stored.error()));
  }
  log::debug(kTarget, "Stored {}", log::lazy([&] { return proto::debug_text(*info); }));
  return {};
}

}  // namespace

std::expected<std::vector<v1::FileInfo>, util::BoxedError> download_file_infos(const DownloadContext& context,
                                                                               const v1::Config& config) {
  auto lookup = look_up(context, config);
  // Nothing is missing, so no client is built.
  if (lookup.missing.empty()) return std::move(lookup.known);
  log::debug(kTarget, "Need to download file infos: {}", log::lazy([&] { return ids_text(lookup.missing); }));
  const auto client = api::new_agent_client(context.channel, context.env.settings, context.env.periods.api_call);
  for (const auto& id : lookup.missing) {
    if (auto fetched = fetch_one(context, client, id); !fetched) return std::unexpected(fetched.error());
  }
  return std::move(lookup.known);
}

}  // namespace brenvo_agent::controller::download
