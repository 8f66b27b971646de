/*
 * Finds the WorkingDirectory setting in a unit file and decides whether its value names a folder
 * the agent should create. The controller calls find_working_dir on the freshly linked unit, then
 * passes the value to working_dir_to_create.
 */
#include "controller/systemd/working_dir.hpp"

#include <fstream>

#include "controller/collect.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::controller::systemd {

std::optional<std::string> find_working_dir(const std::filesystem::path& unit_file) {
  std::ifstream in(unit_file, std::ios::binary);
  if (!in) return std::nullopt;
  // A read error (a directory, say) ends the loop like the end of the file.
  for (std::string line; std::getline(in, line);) {
    // Lets files with CRLF line endings match too.
    if (line.ends_with('\r')) line.pop_back();
    // A line that is not valid UTF-8 is skipped rather than ending the search.
    if (util::check_utf8(line)) continue;
    // "WorkingDirectory" is 16 characters long, so the size test and the prefix test together
    // require at least the key; the line must also contain an "=".
    if (line.size() < 16 || !line.starts_with("WorkingDirectory") || line.find('=') == std::string::npos) continue;
    return split_line_pieces(line).at(1);
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> working_dir_to_create(std::string_view value) {
  constexpr std::string_view kBlanks = " \t\n\r";
  const auto first = value.find_first_not_of(kBlanks);
  // A blank value gives an empty reason, which the caller does not log.
  if (first == std::string_view::npos) return std::unexpected(std::string());
  // Trims blanks at both ends: "  /srv/app \t" becomes "/srv/app".
  value = value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
  if (value.starts_with('-')) return std::unexpected("\"-\" lets the service start without it");
  if (value == "~") return std::unexpected("it is the home directory of the service's user");
  // This also refuses values that begin with a specifier, such as "%h/data".
  if (!value.starts_with('/')) return std::unexpected("it is not an absolute path");
  return std::filesystem::path(value);
}

}  // namespace brenvo_agent::controller::systemd
