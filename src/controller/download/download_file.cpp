#include "controller/download/download_file.hpp"

#include <fmt/format.h>

#include <filesystem>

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
  if (auto written = write_replacing(*target, response->chunks(), context.env.syncs); !written) return fail(boxed(written.error()));
  log::info(kTarget, "Downloaded file {} => {}", info.id(), info.filename());

  if (auto stored = context.config_db.store_deployed_file(info); !stored) {
    log::error(kTarget, "Failed storing file deployed status: {}", stored.error().to_string());
    return fail(util::BoxedError::from(stored.error()));
  }
  return {};
}

}  // namespace brenvo_agent::controller::download
