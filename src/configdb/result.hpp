/*
 * The result type of every configuration-database operation: a value or a ConfigDbError.
 */
#pragma once
#include <expected>

#include "configdb/error.hpp"

namespace brenvo_agent::configdb {

template <typename T>
using Result = std::expected<T, ConfigDbError>;

}  // namespace brenvo_agent::configdb
