/*
 * A tagged error for the data db: `kind` picks the case, and only the field that case uses is
 * filled. The others stay empty, so the defaulted equality finds two errors equal when kind and
 * payload match.
 */
#pragma once
#include <string>

#include "util/io_error.hpp"

namespace brenvo_agent::datadb {

// The failure of every DataDb operation.
struct DataDbError {
  enum class Kind { NotFound, IncompatibleValue, IO, Sync, NotImplemented, Other };

  Kind kind = Kind::Other;
  util::IoError io;  // IO only
  std::string text;  // Sync and Other only

  // Each factory fills just its own kind's payload and leaves the other fields default.
  static DataDbError not_found() { return {Kind::NotFound, {}, {}}; }
  static DataDbError incompatible_value() { return {Kind::IncompatibleValue, {}, {}}; }
  static DataDbError io_error(util::IoError e) { return {Kind::IO, std::move(e), {}}; }
  static DataDbError sync(std::string t) { return {Kind::Sync, {}, std::move(t)}; }
  static DataDbError not_implemented() { return {Kind::NotImplemented, {}, {}}; }
  static DataDbError other(std::string t) { return {Kind::Other, {}, std::move(t)}; }

  std::string to_string() const;
  std::string debug() const;
  bool operator==(const DataDbError&) const = default;
};

}  // namespace brenvo_agent::datadb
