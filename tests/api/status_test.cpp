/*
 * Tests the API Status type: names for numeric codes, its display and debug text forms, and how
 * from_grpc turns a gRPC status, with optional metadata, into a Status.
 */
#include "api/status.hpp"

#include <gtest/gtest.h>

namespace brenvo_agent::api {
namespace {

TEST(StatusText, CodeNamesAreTheCanonicalCamelCaseNames) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "Ok"},          {1, "Cancelled"},        {2, "Unknown"},          {3, "InvalidArgument"},
      {4, "DeadlineExceeded"}, {5, "NotFound"},    {6, "AlreadyExists"},    {7, "PermissionDenied"},
      {8, "ResourceExhausted"}, {9, "FailedPrecondition"}, {10, "Aborted"}, {11, "OutOfRange"},
      {12, "Unimplemented"}, {13, "Internal"},     {14, "Unavailable"},     {15, "DataLoss"},
      {16, "Unauthenticated"}, {17, "Unknown"},    {-1, "Unknown"},
  };
  // Numbers outside 0 to 16, such as 17 and -1, fall back to Unknown.
  for (const auto& [number, name] : cases) EXPECT_EQ(code_name(code_from_number(number)), name) << number;
}

struct FormCase {
  Status status;
  std::string display;
  std::string debug;
};

// The display form always shows message, details and metadata, even when empty. The debug form
// leaves out an empty message and empty details or metadata, and shows the source as Some(...) or
// None. Details print as unsigned byte values, so "\x01\xff" becomes [1, 255]. Repeated metadata
// keys are kept in order, and the message is escaped, so a newline shows as \n.
TEST(StatusText, DisplayAndDebugForms) {
  Status full(Code::Unavailable, "line\n\"quoted\"");
  full.details = std::string("\x01\xff", 2);
  full.metadata = {{"x-key", "v"}, {"x-key", "w"}};
  full.source = "Os { code: 111 }";
  const std::vector<FormCase> cases = {
      {Status(Code::Internal, "Missing response message."),
       R"(status: Internal, message: "Missing response message.", details: [], metadata: {})",
       R"(Status { code: Internal, message: "Missing response message.", source: None })"},
      {Status(Code::Cancelled, ""), R"(status: Cancelled, message: "", details: [], metadata: {})",
       R"(Status { code: Cancelled, source: None })"},
      {full,
       R"(status: Unavailable, message: "line\n\"quoted\"", details: [1, 255], metadata: {"x-key": "v", "x-key": "w"})",
       R"(Status { code: Unavailable, message: "line\n\"quoted\"", details: [1, 255], metadata: {"x-key": "v", "x-key": "w"}, source: Some(Os { code: 111 }) })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.display);
    EXPECT_EQ(c.status.debug(), c.debug);
  }
}

// gRPC's receive-limit text is rewritten as OutOfRange, with both numbers carried over: 4194400
// found and 4194304 as the limit.
TEST(StatusText, LibraryReceiveLimitBecomesOutOfRange) {
  const auto status =
      Status::from_grpc(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194400 vs. 4194304)"));
  EXPECT_EQ(status.code, Code::OutOfRange);
  EXPECT_EQ(status.message, "Error, message length too large: found 4194400 bytes, the limit is: 4194304 bytes");
}

// The third grpc::Status argument becomes the details bytes, and from_grpc's second argument
// becomes the metadata.
TEST(StatusText, OtherLibraryStatusesKeepCodeMessageAndDetails) {
  const auto status = Status::from_grpc(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "quota", "\x08\x01"),
                                        {{"retry", "later"}});
  EXPECT_EQ(status.code, Code::ResourceExhausted);
  EXPECT_EQ(status.message, "quota");
  EXPECT_EQ(status.details, "\x08\x01");
  EXPECT_EQ(status.metadata, (Metadata{{"retry", "later"}}));
}

}  // namespace
}  // namespace brenvo_agent::api
