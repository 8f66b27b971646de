#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace brenvo_agent::controller::systemd {

// The value of the unit file's first "WorkingDirectory" line: the text between
// its first "=" and the next "=" or the line's end, untrimmed. None when the file
// cannot be read or has no such line.
std::optional<std::string> find_working_dir(const std::filesystem::path& unit_file);

}  // namespace brenvo_agent::controller::systemd
