#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "settings/format_readers.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::settings {
namespace {

struct Format {
  const char* extension;
  ReadResult (*read)(std::string_view);
};

// The extensions are tried in this order and the first file that exists is used,
// even when files with other extensions exist beside it.
constexpr std::array<Format, 7> kFormats{{
    {"toml", read_toml},
    {"json", read_json},
    {"yaml", read_yaml},
    {"yml", read_yaml},
    {"ini", read_ini},
    {"ron", read_ron},
    {"json5", read_json5},
}};

using Fd = util::UniqueFd;

// The whole file, or nullopt when it cannot be opened or read (a directory, no
// permission, an I/O error).
std::optional<std::string> read_whole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_plain_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<SettingsFile, SettingsError> parse(const std::string& path, const Format& format, std::string_view text) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(SettingsError{fmt::format("{} in {}", what, path), SettingsError::Kind::Parse});
  };
  // Every format here is a text format; a file that is not UTF-8 is refused rather
  // than read in part.
  if (util::check_utf8(text)) return fail("invalid UTF-8");
  auto table = format.read(text);
  if (!table) return fail(table.error());
  return SettingsFile{path, std::move(*table)};
}

}  // namespace

std::expected<SettingsFile, SettingsError> read_settings_file(const std::string& base_path) {
  // A file named exactly like the base has no extension, so no format can read
  // it; its presence leaves the file layer empty and no other name is tried.
  if (is_plain_file(base_path)) return SettingsFile{};
  for (const auto& format : kFormats) {
    const std::string path = base_path + "." + format.extension;
    if (!exists(path)) continue;
    auto text = read_whole(path);
    if (!text) return SettingsFile{};  // present but unreadable: as if there were no file
    return parse(path, format, *text);
  }
  return SettingsFile{};
}

}  // namespace brenvo_agent::settings
