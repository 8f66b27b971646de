#include "controller/download/partial_file.hpp"

#include "util/replace_file.hpp"

namespace brenvo_agent::controller::download {

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target, std::string_view contents) {
  return write_replacing(target, std::span<const std::string_view>(&contents, 1));
}

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target,
                                                   std::span<const std::string_view> chunks) {
  return util::replace_file(target, [&](int fd) -> std::expected<void, util::IoError> {
    for (const auto chunk : chunks) {
      if (auto written = util::write_all(fd, chunk); !written) return written;
    }
    return {};
  });
}

void remove_partial_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(util::kPartialFilePrefix)) std::filesystem::remove(it->path(), ec);
  }
}

}  // namespace brenvo_agent::controller::download
