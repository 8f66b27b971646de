#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::controller::systemd {

// The value of the unit file's first "WorkingDirectory" line: the text between
// its first "=" and the next "=" or the line's end, untrimmed. None when the file
// cannot be read or has no such line.
std::optional<std::string> find_working_dir(const std::filesystem::path& unit_file);

// The folder to create for a WorkingDirectory value as systemd reads it: the
// value without the blanks around it, when that is an absolute path the service
// needs. Otherwise the reason nothing is created: a leading "-" lets the service
// start without the folder, "~" is its user's home, and a relative path (or one
// starting with a "%" specifier) names no folder the agent could make.
// An empty value gives an empty reason.
std::expected<std::filesystem::path, std::string> working_dir_to_create(std::string_view value);

}  // namespace brenvo_agent::controller::systemd
