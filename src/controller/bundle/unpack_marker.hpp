#pragma once
// An archive being unpacked is marked in the download directory until tar has
// finished with success, so an unpack cut short by a crash, a kill or a power
// cut is done again instead of being taken as deployed.
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/paths.hpp"
#include "util/io_error.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::bundle {

// The marker of destination `dest`: a hidden name (ids never start with ".")
// derived from the destination, holding the destination itself.
std::filesystem::path unpack_marker(const platform::Paths& paths, std::string_view dest);

// Sets the marker, synced to disk before any member of the archive is written.
std::expected<void, util::IoError> mark_unpacking(const platform::Paths& paths, std::string_view dest,
                                                  const util::Syncs& syncs = {});

// Whether an unpack into `dest` began and never finished.
bool unpack_unfinished(const platform::Paths& paths, std::string_view dest);

// Clears the marker after a complete unpack.
void mark_unpacked(const platform::Paths& paths, std::string_view dest);

}  // namespace brenvo_agent::controller::bundle
