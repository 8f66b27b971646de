#pragma once
// The outcome of a failed API call: a gRPC status code and message, with the
// details and metadata the server sent and the cause behind it, if any. Log lines
// show it in its display form or its debug form.
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo_agent::api {

enum class Code {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Cancelled", ... "Unauthenticated".
std::string_view code_name(Code code);
// Numbers outside 0-16 become Unknown.
Code code_from_number(int number);

// Metadata entries in the order they were received; keys may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The receive limit for one response message (gRPC's default, left unchanged).
inline constexpr size_t kMaxReceiveMessageLength = 4 * 1024 * 1024;

struct Status {
  Code code = Code::Unknown;
  std::string message;
  std::string details;                // bytes, as the server sent them
  Metadata metadata;
  std::optional<std::string> source;  // the debug form of the underlying cause

  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}

  // A status the gRPC library produced or received, with the server's trailing
  // metadata. The library's own "Received message larger than max (N vs. L)"
  // becomes OutOfRange "Error, message length too large: found N bytes, the
  // limit is: L bytes".
  static Status from_grpc(const grpc::Status& status, Metadata metadata = {});
  static Status message_too_large(size_t length, size_t limit = kMaxReceiveMessageLength);

  bool ok() const { return code == Code::Ok; }

  // status: Internal, message: "...", details: [..], metadata: {..}
  std::string to_string() const;
  // Status { code: Internal, message: "...", source: None }
  std::string debug() const;
  bool operator==(const Status&) const = default;
};

}  // namespace brenvo_agent::api
