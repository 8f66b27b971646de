#pragma once
// How a configuration database failure reaches the server as a tunnel reply.
#include "configdb/error.hpp"
#include "api/status.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

// The error's text, with NotFound for NotFound, InvalidArgument for
// IncompatibleValue and Internal for every other kind.
api::Status status_from_config_db_error(configdb::ConfigDbError error);

}  // namespace brenvo_agent::controller::apiclient::handlers
