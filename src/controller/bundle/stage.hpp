#pragma once
// The private folder an unpack works in, never inside its destination: where it
// goes, what a stage is, by one rule for every unpack and every sweep, and its
// removal.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

// The private folder one unpack works in, removed with whatever is left in it
// when the object goes.
class Stage {
 public:
  // Makes the stage of an unpack into the destination `dest_path`, open at
  // `dest` in the folder open at `parent`, where stage_folder says: a fresh
  // folder (0700) named for that destination, after removing those an earlier
  // run cut short.
  static std::expected<Stage, std::string> make_for(const platform::Paths& paths, int parent, int dest,
                                                    const std::string& dest_path);
  // Removes the folder now, as the object's end would.
  void remove();
  ~Stage();
  Stage(Stage&&) = default;
  Stage& operator=(Stage&&) = delete;
  int fd() const { return fd_.get(); }

 private:
  // A fresh folder in the folder open at `parent`, named `prefix` and private
  // letters, after removing those of that prefix.
  static std::expected<Stage, std::string> make(int parent, const std::string& prefix);
  Stage(util::UniqueFd parent, std::string name, util::UniqueFd fd)
      : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)) {}
  util::UniqueFd parent_;
  std::string name_;
  util::UniqueFd fd_;
};

// Where the stage of an unpack into the destination open at `dest` in the
// folder open at `parent` goes: never inside the destination, where a reader of
// the bundle would see it, and beside it where that is on the same file system,
// so that what tar made is renamed into place. A mount point's own file system
// has no room outside it, and the folder that holds it may be read-only (a
// read-only root with a data partition) or too small for the tree: there the
// agent's own download folder, private and always writable, holds the stage,
// and its entries are copied across. Gives no handle for `parent`, or the
// download folder opened.
std::expected<util::UniqueFd, util::IoError> stage_folder(const platform::Paths& paths, int parent, int dest);

// Whether the stage of an unpack into the destination open at `dest` in the
// folder open at `parent` goes to the download folder (stage_folder says why).
bool stages_in_downloads(int parent, int dest);

// The agent's download folder, opened as a folder that may hold stages.
std::expected<util::UniqueFd, util::IoError> open_download_folder(const platform::Paths& paths);

// What the names of the stages for the destination `dest` start with in the
// download folder. That folder holds the stages of every mount point, and two
// destinations may share a last name (/x/a/data and /x/b/data): the
// destination's hash, the one its markers are named by, makes each stage
// there one destination's, so an unpack or a sweep for one never takes or
// drops the other's (a stage is kept while its copy across waits for a mount).
std::string downloaded_stage_prefix(const std::string& dest);

// A fresh private name for a copy of the entry `name`, made beside it: named
// as a stage for `name` would be.
std::string private_copy_name(const std::string& name);

// Removes from the folder open at `folder` the private folders of unpacks into
// `name` (the destination there, or the one this folder is, where an older
// agent made them inside a mount point; in the download folder, those an older
// agent named so) last written before `written_before`: no unpack of this run
// makes one before then, so those are what runs cut short left. Only the names
// Stage gives, only folders. Gives the names removed.
std::vector<std::string> remove_stage_leftovers(int folder, const std::string& name,
                                                std::chrono::system_clock::time_point written_before);

// The same for the stages of the destination `dest` in the download folder,
// open at `downloads`.
std::vector<std::string> remove_downloaded_stage_leftovers(int downloads, const std::string& dest,
                                                           std::chrono::system_clock::time_point written_before);

// Whether the download folder, open at `downloads`, holds a stage made for the
// destination `dest` before `written_before`.
bool has_downloaded_stage(int downloads, const std::string& dest, std::chrono::system_clock::time_point written_before);

// Removes from the tree under the folder open at `folder` (on its own mount)
// the copies that an unpack into it, the mount point `dest`, made beside their
// places and a crash left there, changed from `written_after` (when that copy
// across began) and before `written_before`: only those of the entries of the
// stages for `dest` that the crash left in the folder open at `stages` (the
// download folder; where none is named for `dest`, the one an older agent
// named by its last name only, if it is the only one), each under the private
// name a copy of that entry takes, in the folder of the tree that holds the
// entry. So a user's file of the same shape elsewhere in the mount stays.
// Gives their paths below `folder`.
std::vector<std::string> remove_brought_leftovers(int stages, const std::string& dest, int folder,
                                                  std::chrono::system_clock::time_point written_after,
                                                  std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::bundle
