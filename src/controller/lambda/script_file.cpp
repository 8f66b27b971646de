/*
 * Looks up a script's FileInfo, resolves the downloaded path and reads the file, accepting it only
 * when its length matches the info. read_script_file checks the file type and size with fstat
 * before reading, then checks the length again afterwards, which catches a file that changed in
 * between. read_script turns each failure into text.
 */
#include "controller/lambda/script_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller/file/file_path.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

ScriptFileError os_error(int code) { return ScriptFileError{code, util::IoError::from_errno(code).text()}; }

ScriptFileError wrong_length(const brenvo::agent::v1::FileInfo& info, std::size_t length) {
  return ScriptFileError{0, fmt::format("Script file {} holds {} bytes, not the {} of its file info", info.id(),
                                        length, info.size())};
}

// At most `wanted` + 1 bytes, so a file that grew shows as too long.
std::expected<std::string, ScriptFileError> read_bytes(int fd, std::size_t wanted) {
  // The buffer is one byte larger than wanted. With wanted 10, a file that has grown to 11 bytes
  // fills all 11 and fails the caller's length check.
  std::string bytes(wanted + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A read that a signal interrupts is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error(errno));
    // Zero means end of file; done can then be below wanted, and the caller reports that as a
    // wrong length.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::expected<std::string, ScriptFileError> read_script_file(const std::filesystem::path& path,
                                                             const brenvo::agent::v1::FileInfo& info,
                                                             std::size_t limit) {
  // Non-blocking, so a FIFO planted at the path cannot hold the task; only a
  // regular file is read.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_error(errno));
  // A directory reports EISDIR; any other file that is not regular, such as a FIFO or a device,
  // reports EINVAL.
  if (!S_ISREG(status.st_mode)) return std::unexpected(os_error(S_ISDIR(status.st_mode) ? EISDIR : EINVAL));
  const auto size = static_cast<std::size_t>(status.st_size);
  // The limit is checked first, so an oversized file fails with EFBIG even when its info gives
  // that same size.
  if (size > limit) return std::unexpected(os_error(EFBIG));
  if (size != info.size()) return std::unexpected(wrong_length(info, size));
  auto bytes = read_bytes(fd.get(), size);
  if (bytes && bytes->size() != info.size()) return std::unexpected(wrong_length(info, bytes->size()));
  return bytes;
}

std::expected<std::string, std::string> read_script(configdb::ConfigDb& config_db, const platform::Paths& paths,
                                                    std::string_view script_file_id, std::size_t limit) {
  auto info = config_db.find_file_info(script_file_id);
  if (!info) return std::unexpected(info.error().to_string());
  auto path = file::file_path(paths, info->id());
  if (!path) return std::unexpected(path.error());
  auto bytes = read_script_file(*path, *info, limit);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

}  // namespace brenvo_agent::controller::lambda
