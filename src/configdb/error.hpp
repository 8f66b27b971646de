#pragma once
#include <string>

#include "util/io_error.hpp"

namespace brenvo_agent::configdb {

// The failure of every ConfigDb operation.
struct ConfigDbError {
  enum class Kind { NotFound, IncompatibleValue, IO, Sync, Other };

  Kind kind = Kind::Other;
  util::IoError io;  // IO only
  std::string text;  // Sync and Other only

  static ConfigDbError not_found() { return {Kind::NotFound, {}, {}}; }
  static ConfigDbError incompatible_value() { return {Kind::IncompatibleValue, {}, {}}; }
  static ConfigDbError io_error(util::IoError e) { return {Kind::IO, std::move(e), {}}; }
  static ConfigDbError sync(std::string t) { return {Kind::Sync, {}, std::move(t)}; }
  static ConfigDbError other(std::string t) { return {Kind::Other, {}, std::move(t)}; }

  // "K/V pair does not exist", "Value not compatible", "I/O Error: ...", "Sync Error: ...", "Error: ..."
  std::string to_string() const;
  // NotFound, IncompatibleValue, IO(Os { .. }), Sync("..."), Other("...")
  std::string debug() const;
  bool operator==(const ConfigDbError&) const = default;
};

}  // namespace brenvo_agent::configdb
