#include "controller/download/download_file.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "api/agent_client.hpp"
#include "controller/download/download_bound.hpp"
#include "controller/download/download_folder.hpp"
#include "controller/download/partial_file.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"

namespace brenvo_agent::controller::download {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::download::download_file";

std::unexpected<DownloadFailure> fail(util::BoxedError error, bool pass_goes_on = false) {
  return std::unexpected(DownloadFailure{std::move(error), pass_goes_on});
}

util::BoxedError boxed(const util::IoError& error) { return {error.text(), error.debug()}; }

// Writes the contents at `target`. When the folder could not be synced after the
// rename, the new file stays at its name without counting as placed: it is
// recorded as unsynced, so that it goes with the configuration that named it
// should that drop it before the retry. A failure before the rename left
// whatever was at the name, which may not be the agent's, and records nothing.
std::expected<void, util::IoError> write_contents(const DownloadContext& context, const std::filesystem::path& target,
                                                  const v1::FileInfo& info, std::span<const std::string_view> chunks) {
  bool renamed = false;
  auto syncs = context.env.syncs;
  syncs.folder = [&](int fd) {
    renamed = true;  // the folder is synced only once the new file is at its name
    return context.env.syncs.folder(fd);
  };
  auto written = write_replacing(target, chunks, syncs);
  if (written || !renamed) return written;
  if (auto kept = context.config_db.store_unsynced_file(info); !kept) {
    log::error(kTarget, "Failed storing file unsynced status: {}", kept.error().to_string());
  }
  return written;
}

}  // namespace

std::expected<void, DownloadFailure> download_file(const DownloadContext& context, const v1::FileInfo& info) {
  log::trace(kTarget, "download_file({})", log::lazy([&] { return proto::debug_text(info); }));
  auto target = file::file_path(context.env.paths, info.id());
  if (!target) return fail(util::BoxedError::from_text(target.error()));
  if (auto made = make_download_folder(context.env.paths.download_dir); !made) return fail(boxed(made.error()));

  v1::GetFileContentsRequest request;
  request.set_file_id(info.id());
  const auto client = api::new_agent_client(context.channel, context.env.settings, context.env.periods.api_call);
  auto response = client.get_file_bytes(request, download_bound(info.size(), context.env.periods));
  if (!response) return fail(util::BoxedError::from(response.error()));
  if (response->size() != info.size()) {
    return fail(util::BoxedError::from_text(fmt::format("file {} arrived with {} bytes, its file info gives {}",
                                                        info.id(), response->size(), info.size())),
                true);
  }
  if (auto written = write_contents(context, *target, info, response->chunks()); !written) {
    return fail(boxed(written.error()));
  }
  log::info(kTarget, "Downloaded file {} => {}", info.id(), info.filename());

  if (auto stored = context.config_db.store_deployed_file(info); !stored) {
    log::error(kTarget, "Failed storing file deployed status: {}", stored.error().to_string());
    return fail(util::BoxedError::from(stored.error()));
  }
  return {};
}

}  // namespace brenvo_agent::controller::download
