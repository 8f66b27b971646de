#pragma once
// One reader per settings-file format. Each takes the whole file as UTF-8 text and
// returns its top-level keys, or a parse error that names the line and column.
// None of them throws.
#include <string_view>

#include "settings/value.hpp"

namespace brenvo_agent::settings {

ReadResult read_toml(std::string_view text);
ReadResult read_json(std::string_view text);
ReadResult read_yaml(std::string_view text);
ReadResult read_ini(std::string_view text);
ReadResult read_ron(std::string_view text);
ReadResult read_json5(std::string_view text);

}  // namespace brenvo_agent::settings
