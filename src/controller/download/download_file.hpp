#pragma once
#include <expected>

#include "controller/download/download_context.hpp"
#include "proto/messages.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::controller::download {

struct DownloadFailure {
  util::BoxedError error;
  // The contents did not have the described length and were not written; the
  // pass goes on with the next file.
  bool pass_goes_on = false;
};

// Fetches the file's contents and puts them at its path in the download
// directory (created when missing), replacing any earlier file whole, then
// records the file in "deployedFiles". A file left at its path by a failed sync
// of the folder is recorded in "unsyncedFiles" instead, and fetched again.
std::expected<void, DownloadFailure> download_file(const DownloadContext& context,
                                                   const brenvo::agent::v1::FileInfo& info);

}  // namespace brenvo_agent::controller::download
