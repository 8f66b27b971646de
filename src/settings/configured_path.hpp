#pragma once
// Opening something (a store) at a path the settings name, as start-up does: the
// settings are loaded afresh from their source and the path is passed to `open`.
#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "settings/settings.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::settings {

// Calls `open` with the path in field `path` of the settings loaded from `source`
// and returns what it opened. A settings failure is passed on with `boxed`, a
// failure of `open` with its own text and debug form.
template <typename Open>
auto open_at_configured_path(const SettingsSource& source, std::string Settings::*path, Open&& open)
    -> std::expected<typename std::invoke_result_t<Open, const std::string&>::value_type, util::BoxedError> {
  auto settings = Settings::load(source);
  if (!settings) return std::unexpected(boxed(settings.error()));
  auto opened = std::invoke(std::forward<Open>(open), std::as_const(*settings).*path);
  if (!opened) return std::unexpected(util::BoxedError::from(opened.error()));
  return std::move(*opened);
}

}  // namespace brenvo_agent::settings
