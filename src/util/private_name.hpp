#pragma once
// Private names: a fixed prefix and random letters, for the files and folders
// the agent writes beside a target before it renames them into place (a copy's
// temporary file, an unpack's private folder). A crash leaves them behind; the
// same rule that makes them recognises them, so a sweep removes only those.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo_agent::util {

// The random letters (a-z, 0-9) after the prefix.
inline constexpr size_t kPrivateSuffixLength = 12;

// `prefix` and fresh random letters.
std::string private_name(std::string_view prefix);

// Whether `name` is `prefix` followed by the letters private_name gives.
bool is_private_name(std::string_view name, std::string_view prefix);

// Whether `name` ends with `mark` followed by those letters, whatever stands
// before `mark`.
bool ends_as_private_name(std::string_view name, std::string_view mark);

// A file time as the clock the sweeps compare it with.
std::chrono::system_clock::time_point time_point_of(const timespec& at);

// What a sweep removes: entries whose names `ours` accepts, of the file type
// `type` (S_IFREG, S_IFDIR), last modified before `written_before`, which no
// writer of this run made (it writes only after that instant).
struct PrivateLeftovers {
  std::function<bool(std::string_view)> ours;
  mode_t type;
  std::chrono::system_clock::time_point written_before;
};

// Removes from the folder open at `folder` the entries `leftovers` describes,
// each with `remove`, which is true when it went. Gives the names removed; a
// folder that cannot be read gives none.
std::vector<std::string> remove_private_leftovers(int folder, const PrivateLeftovers& leftovers,
                                                  const std::function<bool(int, const std::string&)>& remove);

}  // namespace brenvo_agent::util
