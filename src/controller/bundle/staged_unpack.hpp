#pragma once
// An archive is unpacked into a fresh private folder beside its destination, or
// in the download folder where that is a mount point (stage.hpp), and its entries are then moved into place one by one (copied
// across first where the destination is a mount point: copy_across.hpp),
// relative to folders opened without following links. A link that stands in the
// destination's tree (planted there, or left by an earlier version of the
// archive) is replaced, never written through, whatever tar would have made of
// it; and a program reading the bundle sees each file whole, old or new.
#include <cstddef>
#include <expected>
#include <functional>

#include "controller/bundle/place_plan.hpp"
#include "util/io_error.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::bundle {

// Up to this many entries to put on disk (files and folders moved in, folders
// that changed), a pass syncs them one by one; past it, it syncs the
// destination's file system instead: each sync of an entry waits for a commit
// of its own, which on an SD card costs milliseconds, while one sync of the
// file system commits them all at once (and whatever else is waiting, which is
// why a few entries are synced on their own).
inline constexpr size_t kFewEntries = 32;

// Moves the entries the unpack made under `stage` into the folder open at
// `dest`: a file or link replaces what stands at its name, unless that already
// is the same (same bytes, mode, owner and time; the same link), which then
// stays untouched; a folder is merged into a folder of the same name (which
// gets the archive's mode and owner) and replaces anything else, a link
// included. What is moved is written to disk first, and the destination folders
// that changed after; an unchanged tree is not written at all. What `dest`
// holds that the archive does not stays. Nothing is moved when the tree cannot
// be placed whole: where a folder that holds something would become a file or
// a link, or where the archive has entries inside a mount point. `again` is for
// an unpack done again after one that did not finish, whose entries may be in
// place without being on disk: every entry is then replaced and every folder
// synced.
// `before_changes` is called once, before the first write to the destination
// (none when nothing changes); its failure ends the placing before it.
using BeforeChanges = std::function<std::expected<void, util::IoError>()>;
std::expected<void, PlaceFailure> place_staged(int stage, int dest, const util::Syncs& syncs, bool again = false,
                                               const BeforeChanges& before_changes = {});

}  // namespace brenvo_agent::controller::bundle
