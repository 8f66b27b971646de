/*
 * Holds a downloaded file either as received slices plus a count of leading bytes to skip, or as a
 * decoded string. chunks() gives views over whichever form is set.
 */
#include "api/file_contents.hpp"

#include <algorithm>

namespace brenvo_agent::api {

FileContents FileContents::in_slices(std::vector<grpc::Slice> slices, std::size_t skip) {
  FileContents out;
  for (const auto& slice : slices) out.size_ += slice.size();
  // Size is the slices' total minus the skip, floored at zero. Slices of 3 and 10 bytes with skip
  // 5 give 8, and chunks() then drops the whole first slice and 2 bytes of the second.
  out.size_ = out.size_ > skip ? out.size_ - skip : 0;
  out.slices_ = std::move(slices);
  out.skip_ = skip;
  return out;
}

FileContents FileContents::decoded(std::string bytes) {
  FileContents out;
  out.size_ = bytes.size();
  out.decoded_ = std::move(bytes);
  return out;
}

std::vector<std::string_view> FileContents::chunks() const {
  if (slices_.empty()) return decoded_.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{decoded_};
  std::vector<std::string_view> out;
  std::size_t skip = skip_;
  for (const auto& slice : slices_) {
    std::string_view chunk(reinterpret_cast<const char*>(slice.begin()), slice.size());
    const auto dropped = std::min(skip, chunk.size());
    chunk.remove_prefix(dropped);
    skip -= dropped;
    if (!chunk.empty()) out.push_back(chunk);
  }
  return out;
}

}  // namespace brenvo_agent::api
