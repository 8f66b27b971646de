#pragma once
// Lays the settings file's values over the defaults, converting each to its
// field's type.
#include <expected>

#include "settings/settings.hpp"
#include "settings/settings_file.hpp"

namespace brenvo_agent::settings {

// Only the six field names, exactly and in lower case, are used; other keys are
// ignored, and a null value leaves the field as it was.
//
// Text fields take a text, or a boolean or number as its text: an integer keeps
// the digits written in the file wherever the format allows (so a long numeric
// key is never rounded); tables, arrays and dates are type errors.
//
// debug and trace take a boolean; a text that is, ignoring case, one of "1",
// "true", "on", "yes" (true) or "0", "false", "off", "no" (false); or a number,
// true when not zero. Anything else is a type error naming the key and the file.
std::expected<void, SettingsError> apply_file_layer(const SettingsFile& file, Settings& settings);

}  // namespace brenvo_agent::settings
