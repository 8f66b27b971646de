#pragma once
// Whether a downloaded file is in place: its path exists (through symbolic links)
// and its length equals the size its file info gives. The contents are not compared.
#include <expected>
#include <string>

#include "platform/paths.hpp"
#include "proto/messages.hpp"

namespace brenvo_agent::controller::file {

// Fails for an id that file_path refuses and for a status failure other than a
// missing path (logged as "Failed checking for existence of file: ").
std::expected<bool, std::string> is_provisioned(const platform::Paths& paths, const brenvo::agent::v1::FileInfo& info);

}  // namespace brenvo_agent::controller::file
