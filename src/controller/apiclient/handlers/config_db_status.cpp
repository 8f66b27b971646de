#include "controller/apiclient/config_db_status.hpp"

namespace brenvo_agent::controller::apiclient {

Status status_from_config_db_error(configdb::ConfigDbError error) {
  using Kind = configdb::ConfigDbError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
      return Status(Code::NotFound, error.to_string());
    case Kind::IncompatibleValue:
      return Status(Code::InvalidArgument, error.to_string());
    default:
      return Status(Code::Internal, error.to_string());
  }
}

}  // namespace brenvo_agent::controller::apiclient
