#pragma once
// The temporary files of replace_file that a writer cut short (a crash, a kill,
// a power cut) left behind, and their removal. Only files that no writer of
// this run can still be filling are ever removed.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo_agent::util {

// The time as the kernel stamps files (its coarse wall clock): a file written
// after this call never has an older modification time.
std::chrono::system_clock::time_point file_stamp_now();

// Whether `name` is one replace_file gives its temporary files.
bool is_partial_file_name(std::string_view name);

// Removes from `folder` the regular files named as replace_file names its
// temporary files and last modified before `written_before`; a writer of this
// run only writes after that instant, so what it is filling stays. Links,
// folders and other names are left alone. Gives the names removed; a folder
// that cannot be read gives none.
std::vector<std::string> remove_partial_leftovers(const std::filesystem::path& folder,
                                                  std::chrono::system_clock::time_point written_before);
// The same in the folder open at `folder`.
std::vector<std::string> remove_partial_leftovers(int folder, std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::util
