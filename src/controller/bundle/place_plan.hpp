#pragma once
// What placing an unpacked tree takes, worked out before anything moves: the
// entries to move, the folders whose mode and owner change, what is already in
// place, and the refusals that keep a tree from being placed in part.
#include <sys/stat.h>

#include <deque>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

struct PlaceFailure {
  std::string text;
  bool sync = false;  // writing out failed, rather than a move
};

std::unexpected<PlaceFailure> failed(const util::IoError& error, bool sync);

// One entry of the stage that takes the place of what stands at its name. It
// is renamed from `from_name` in `from`: in the stage, or a copy of it beside
// its place where the stage is on another mount.
struct Move {
  int from;
  int to;
  std::string name;
  struct stat staged;
  std::string from_name;
};

// Copies of staged entries made beside their places, removed with what is left
// of them (nothing, once moved) when the placing ends.
class Brought {
 public:
  Brought() = default;
  Brought(const Brought&) = delete;
  Brought& operator=(const Brought&) = delete;
  ~Brought();
  void add(int folder, std::string name) { made_.emplace_back(folder, std::move(name)); }

 private:
  std::vector<std::pair<int, std::string>> made_;
};

// An existing folder that the archive holds too: it gets the archive's mode and
// owner.
struct FolderOwner {
  int folder;
  struct stat staged;
};

// What placing the stage takes, worked out before anything is moved.
struct Plan {
  bool again = false;  // replace every entry, sync every folder
  std::deque<util::UniqueFd> held;  // the folders the moves work in
  std::vector<Move> moves;
  std::vector<FolderOwner> owners;
  std::vector<std::pair<int, std::string>> in_place;  // staged files and links already in place
  Brought brought;  // after `held`, whose folders it removes from
};

// Plans moving the entries of the stage (`from`) into the destination folder
// `to`; `again` replaces every entry. Fails, before anything moves, where a
// folder that holds something would become a file or a link, or where an entry
// of the archive is a mount point or inside one.
std::expected<void, PlaceFailure> plan_folder(int from, int to, const std::string& path, Plan& plan);

}  // namespace brenvo_agent::controller::bundle
