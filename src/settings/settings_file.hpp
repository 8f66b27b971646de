#pragma once
// Finds, reads and parses the optional settings file.
#include <expected>
#include <string>

#include "settings/settings.hpp"
#include "settings/value.hpp"

namespace brenvo_agent::settings {

struct SettingsFile {
  std::string path;  // empty when no file is used
  Table table;
};

// The file's top-level keys; empty when there is no file to use. Fails only when a
// file was read and does not parse, with an error that names the file.
std::expected<SettingsFile, SettingsError> read_settings_file(const std::string& base_path);

}  // namespace brenvo_agent::settings
