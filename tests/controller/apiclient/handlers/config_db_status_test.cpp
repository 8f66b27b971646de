/*
 * Checks status_from_config_db_error. Not-found maps to NotFound and incompatible maps to
 * InvalidArgument, while I/O, sync and other errors all map to Internal. Each message is the
 * error's text with a prefix for its kind, such as "Sync Error: poisoned".
 */
#include "controller/apiclient/handlers/config_db_status.hpp"

#include <gtest/gtest.h>

namespace brenvo_agent::controller::apiclient::handlers {
namespace {

TEST(ConfigDbStatus, EachKindHasItsCodeAndTheErrorsText) {
  using configdb::ConfigDbError;
  struct Case {
    ConfigDbError error;
    api::Code code;
    std::string message;
  };
  for (const auto& [error, code, message] :
       {Case{ConfigDbError::not_found(), api::Code::NotFound, "K/V pair does not exist"},
        Case{ConfigDbError::incompatible_value(), api::Code::InvalidArgument, "Value not compatible"},
        Case{ConfigDbError::io_error(util::IoError::from_errno(EIO)), api::Code::Internal,
             "I/O Error: Input/output error (os error 5)"},
        Case{ConfigDbError::sync("poisoned"), api::Code::Internal, "Sync Error: poisoned"},
        Case{ConfigDbError::other("odd"), api::Code::Internal, "Error: odd"}}) {
    // The code and message are compared together.
    EXPECT_EQ(status_from_config_db_error(error), api::Status(code, message));
  }
}

}  // namespace
}  // namespace brenvo_agent::controller::apiclient::handlers
