#pragma once
#include <expected>
#include <vector>

#include "controller/download/download_context.hpp"
#include "proto/messages.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::download {

// The stored file info of each id of `config.file_ids` that has one, in list
// order. Ids without one are asked of the server and stored, but not returned:
// their files are downloaded from the next pass on. An id that file_path refuses,
// or whose lookup fails, is logged and left out. Fails on the first failed
// GetFileInfo call (or one without a file info) and on a failed store.
std::expected<std::vector<brenvo::agent::v1::FileInfo>, util::BoxedError> download_file_infos(
    const DownloadContext& context, const brenvo::agent::v1::Config& config);

}  // namespace brenvo_agent::controller::download
