/*
 * Turns gRPC statuses into the agent's Status and renders a Status as text. Codes map to names
 * through a table indexed by the code's number. from_grpc recognises the library's
 * oversized-message text by parsing its two numbers out of it. to_string always prints all four
 * fields, while debug prints only the non-empty ones plus the source.
 */
#include "api/status.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "util/debug_text.hpp"

namespace brenvo_agent::api {
namespace {

// Indexed by the numeric value of Code, so the order here must match the enum's values 0-16.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",         "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",     "OutOfRange",
    "Unimplemented", "Internal",        "Unavailable",       "DataLoss",        "Unauthenticated",
};

// [1, 2, 3]
std::string bytes_text(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast makes bytes above 127 print as 128-255 rather than as negative numbers: "\x01\xff"
    // gives "[1, 255]".
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// {"key": "value", ...}
std::string metadata_text(const Metadata& metadata) {
  std::string out = "{";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_quoted(out, metadata[i].first);
    out += ": ";
    util::append_quoted(out, metadata[i].second);
  }
  return out + "}";
}

// Reads the unsigned number at the start of `text`, advancing it.
std::optional<size_t> take_number(std::string_view& text) {
  size_t value = 0;
  // from_chars accepts no sign and no leading space. A number too large for size_t reports out of
  // range and gives none, and in that case the text is not advanced.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// The library's text for an oversized received message: "Received message larger
// than max (N vs. L)". Returns N and L.
std::optional<std::pair<size_t, size_t>> oversized_message(const grpc::Status& status) {
  constexpr std::string_view kPrefix = "Received message larger than max (";
  constexpr std::string_view kMiddle = " vs. ";
  // Only RESOURCE_EXHAUSTED is checked, and the text must match exactly up to the closing
  // parenthesis. "Received message larger than max (5000000 vs. 4194304)" gives (5000000,
  // 4194304), while any extra text after ")" gives none.
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  const std::string message = status.error_message();  // returned by value
  std::string_view text = message;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  auto length = take_number(text);
  if (!length || !text.starts_with(kMiddle)) return std::nullopt;
  text.remove_prefix(kMiddle.size());
  auto limit = take_number(text);
  if (!limit || text != ")") return std::nullopt;
  return std::pair{*length, *limit};
}

}  // namespace

std::string_view code_name(Code code) {
  const auto index = static_cast<size_t>(code);
  // Values beyond the table are named Unknown.
  return index < kCodeNames.size() ? kCodeNames[index] : "Unknown";
}

Code code_from_number(int number) {
  return number >= 0 && number < static_cast<int>(kCodeNames.size()) ? static_cast<Code>(number) : Code::Unknown;
}

Status Status::from_grpc(const grpc::Status& status, Metadata metadata) {
  // The rewritten status carries only a code and a message; the original's details and metadata
  // are not kept.
  if (auto oversized = oversized_message(status)) return message_too_large(oversized->first, oversized->second);
  Status result(code_from_number(static_cast<int>(status.error_code())), status.error_message());
  result.details = status.error_details();
  result.metadata = std::move(metadata);
  return result;
}

Status Status::message_too_large(size_t length, size_t limit) {
  return Status(Code::OutOfRange,
                fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes", length, limit));
}

std::string Status::to_string() const {
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", code_name(code), util::quoted(message),
                     bytes_text(details), metadata_text(metadata));
}

std::string Status::debug() const {
  // The doubled braces print a literal "{". Empty fields are left out, so a bare status prints
  // "Status { code: NotFound, source: None }".
  std::string out = fmt::format("Status {{ code: {}", code_name(code));
  if (!message.empty()) out += ", message: " + util::quoted(message);
  if (!details.empty()) out += ", details: " + bytes_text(details);
  if (!metadata.empty()) out += ", metadata: " + metadata_text(metadata);
  out += ", source: ";
  out += source ? "Some(" + *source + ")" : "None";
  return out + " }";
}

}  // namespace brenvo_agent::api
