/*
 * Turns a configuration database error into a tunnel status. The error's text is kept and the code
 * is chosen by the error's kind, so every handler that includes this reports database failures the
 * same way.
 */
#include "controller/apiclient/handlers/config_db_status.hpp"

namespace brenvo_agent::controller::apiclient::handlers {

api::Status status_from_config_db_error(configdb::ConfigDbError error) {
  using Kind = configdb::ConfigDbError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return api::Status(api::Code::NotFound, error.to_string());
    case Kind::IncompatibleValue:
      return api::Status(api::Code::InvalidArgument, error.to_string());
    default:
      return api::Status(api::Code::Internal, error.to_string());
  }
}

}  // namespace brenvo_agent::controller::apiclient::handlers
