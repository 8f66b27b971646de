#pragma once
// A file as GetFileContents delivered it: either the slices gRPC received the
// message in, past the message's few bytes of framing, or the decoded field, so
// that a large file is never copied out of its message.
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo_agent::api {

class FileContents {
 public:
  static FileContents in_slices(std::vector<grpc::Slice> slices, std::size_t skip);
  static FileContents decoded(std::string bytes);

  std::size_t size() const { return size_; }
  // The file's bytes in order, as views into this object.
  std::vector<std::string_view> chunks() const;

 private:
  std::vector<grpc::Slice> slices_;
  std::size_t skip_ = 0;  // framing at the start of the slices
  std::string decoded_;
  std::size_t size_ = 0;
};

}  // namespace brenvo_agent::api
