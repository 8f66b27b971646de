#pragma once
// An archive is unpacked into a fresh private folder beside its destination, on
// the same file system, and its entries are then moved into place one by one,
// relative to folders opened without following links. A link that stands in the
// destination's tree (planted there, or left by an earlier version of the
// archive) is replaced, never written through, whatever tar would have made of
// it; and a program reading the bundle sees each file whole, old or new.
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "util/replace_file.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

// The private folder one unpack works in, removed with whatever is left in it
// when the object goes.
class Stage {
 public:
  // Makes a fresh folder (0700) in the folder open at `parent`, named after the
  // destination `name` there, after removing those an earlier run cut short.
  static std::expected<Stage, std::string> make(int parent, const std::string& name);
  // Removes the folder now, as the object's end would.
  void remove();
  ~Stage();
  Stage(Stage&&) = default;
  Stage& operator=(Stage&&) = delete;
  int fd() const { return fd_.get(); }

 private:
  Stage(util::UniqueFd parent, std::string name, util::UniqueFd fd)
      : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)) {}
  util::UniqueFd parent_;
  std::string name_;
  util::UniqueFd fd_;
};

// Removes from the folder open at `folder` the private folders of unpacks into
// `name` (the destination there, or the one this folder is, where it is a mount
// point) last written before `written_before`: no unpack of this run makes one
// before then, so those are what runs cut short left. Only the names Stage
// gives, only folders. Gives the names removed.
std::vector<std::string> remove_stage_leftovers(int folder, const std::string& name,
                                                std::chrono::system_clock::time_point written_before);

// Removes from the tree under the folder open at `folder` (on its own mount)
// the copies that an unpack into it, a mount point, made beside their places
// and a cut short left there, made before `written_before`. Gives their paths
// below `folder`.
std::vector<std::string> remove_brought_leftovers(int folder, std::chrono::system_clock::time_point written_before);

struct PlaceFailure {
  std::string text;
  bool sync = false;  // writing out failed, rather than a move
};

// Whether the entry `name` in the folder open at `to`, whose status was read as
// `existing`, already is what the stage (`from`) holds at that name, with status
// `staged`: a file with the same bytes, mode, owner and time, or the same link.
// Re-unpacking an unchanged archive then replaces nothing and writes nothing.
bool already_there(int from, int to, const std::string& name, const struct stat& staged, const struct stat& existing);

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
