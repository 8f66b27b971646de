#pragma once
// The record of the deploys under way: an archive being unpacked is marked in
// the download directory until what it placed is on disk, so an unpack cut
// short by a crash, a kill, a power cut or a failed sync is done again instead
// of being taken as deployed; a plain copy is marked the same way. An unpack
// that finds its destination recorded by a deployed bundle marks it only
// before its first change, so an unchanged pass writes nothing here. A
// destination an archive was copied across into keeps a mark of that until
// its removal, which it tells where the tree lies.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "util/io_error.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::bundle {

// The marker of destination `dest`: a hidden name (ids never start with ".")
// derived from the destination, holding the destination itself.
std::filesystem::path unpack_marker(const platform::Paths& paths, std::string_view dest);

// Whether `name`, in the download directory, is named as a marker is.
bool is_marker_name(std::string_view name);

// The hash that names the markers of destination `dest` (16 hex digits),
// stable across builds and runs.
std::string dest_hash(std::string_view dest);

// Sets the marker, synced to disk before any member of the archive is written.
std::expected<void, util::IoError> mark_unpacking(const platform::Paths& paths, std::string_view dest,
                                                  const util::Syncs& syncs = {});

// Whether an unpack into `dest` began and never finished.
bool unpack_unfinished(const platform::Paths& paths, std::string_view dest);

// Clears the marker after a complete unpack.
void mark_unpacked(const platform::Paths& paths, std::string_view dest);

// The same for a plain copy to `dest`, marked from before its rename until its
// folder is synced and it is marked as renamed: a copy whose folder could not
// be synced is done again, though a file of the right size stands at `dest`.
std::expected<void, util::IoError> mark_copying(const platform::Paths& paths, std::string_view dest,
                                                const util::Syncs& syncs = {});
// A copy is marked too once its rename is made and the sync of its folder tried
// (worked or not), before its first mark goes: the file at `dest` is then the
// agent's. This mark stays until the copy's bundle is recorded, so that until
// then a removal takes the copy, which no record will. A copy that failed or
// was cut short before its rename left what stood there, which may be a
// user's: only this mark lets a removal take what stands at `dest`, and it
// never makes a copy be done again.
std::expected<void, util::IoError> mark_copy_renamed(const platform::Paths& paths, std::string_view dest,
                                                     const util::Syncs& syncs = {});
bool copy_unfinished(const platform::Paths& paths, std::string_view dest);
bool copy_renamed(const platform::Paths& paths, std::string_view dest);
// Clears the first mark: the copy is in place.
void mark_copied(const platform::Paths& paths, std::string_view dest);
// Clears the second mark: the copy is recorded, or removed.
void clear_copy_renamed(const platform::Paths& paths, std::string_view dest);

// The same for copying an unpacked tree across into a mount-point
// destination, from the first copy made beside its place until a pass places
// the whole tree: it tells the start-up sweep that such copies may lie in that
// destination, and since when (the marker's time), so the sweep looks there
// only then and removes only entries changed since. Set once: a pass that
// finds it keeps its time.
std::expected<void, util::IoError> mark_copying_across(const platform::Paths& paths, std::string_view dest,
                                                       const util::Syncs& syncs = {});
// When the copy across into `dest` that never finished began, if one did.
std::optional<std::chrono::system_clock::time_point> copy_across_began(const platform::Paths& paths, std::string_view dest);
void mark_copied_across(const platform::Paths& paths, std::string_view dest);

// That an archive was placed across into `dest`, a mount point of its own (a
// partition): what it placed lies on that file system, and the folder is
// where it is mounted, so a removal waits while nothing is mounted there.
// Set, once, when a copy across has placed the whole tree, before its bundle
// is recorded, or by the first pass that finds the destination in place
// without it; cleared when the removal is done, or when a tree is placed
// there, with no partition mounted, and no record names the destination.
std::expected<void, util::IoError> mark_placed_across(const platform::Paths& paths, std::string_view dest,
                                                      const util::Syncs& syncs = {});
bool placed_across(const platform::Paths& paths, std::string_view dest);
void mark_removed_across(const platform::Paths& paths, std::string_view dest);

enum class DeployKind { unpack, copy, copy_renamed, across };

// The destinations of the deploys of `kind` marked as unfinished (or, for
// `copy_renamed`, marked as renamed and not yet recorded): each marker holds its
// destination, and only a marker whose name is the one that destination's gives
// counts.
std::vector<std::string> marked_dests(const platform::Paths& paths, DeployKind kind);

}  // namespace brenvo_agent::controller::bundle
