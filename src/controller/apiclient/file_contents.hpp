#pragma once
// A file as GetFileContents delivered it: the received bytes and where in them
// the file is, so that a large file is not copied out of its message.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenvo_agent::controller::apiclient {

struct FileContents {
  std::string bytes;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::string_view contents() const { return std::string_view(bytes).substr(offset, size); }
};

}  // namespace brenvo_agent::controller::apiclient
