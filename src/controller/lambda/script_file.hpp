#pragma once
// Reading a lambda or trigger-type script: its FileInfo from the configuration
// database, then the downloaded file. The download writes files whole, but a file
// can still be stale or replaced, so a script runs only when its length is the one
// its FileInfo gives; one larger than a Lua state may hold is refused unread.
#include <cstddef>
#include <filesystem>
#include <expected>
#include <string>
#include <string_view>

#include "configdb/config_db.hpp"
#include "lua/state.hpp"
#include "platform/paths.hpp"

namespace brenvo_agent::controller::lambda {

// Why a script file could not be used: the system's error number when the system
// refused (0 otherwise) and the failure's text.
struct ScriptFileError {
  int os_code = 0;
  std::string text;
};

// The bytes of the script file at `path` described by `info`: refused unread above
// `limit` ("File too large (os error 27)"), and refused when its length is not
// `info`'s size.
std::expected<std::string, ScriptFileError> read_script_file(const std::filesystem::path& path,
                                                             const brenvo::agent::v1::FileInfo& info,
                                                             std::size_t limit = lua::State::kDefaultMemoryCap);

// The script's bytes, or the failure's text: the store's ("K/V pair does not
// exist"), a refused file id, the system's ("No such file or directory (os error
// 2)"), "File too large (os error 27)" above `limit`, or a length that differs.
std::expected<std::string, std::string> read_script(configdb::ConfigDb& config_db, const platform::Paths& paths,
                                                    std::string_view script_file_id,
                                                    std::size_t limit = lua::State::kDefaultMemoryCap);

}  // namespace brenvo_agent::controller::lambda
