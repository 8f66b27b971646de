#include "controller/bundle/file_deploy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "controller/bundle/command_text.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/unpack_marker.hpp"
#include "controller/child_output.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/io_error.hpp"
#include "util/replace_file.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kCheckTarget = "brenvo_agent::controller::bundle::is_file_deploy_provisioned";
constexpr const char* kTarget = "brenvo_agent::controller::bundle::provision_file_deploy";

std::expected<void, util::IoError> copy_contents(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::IoError::last());
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(w < 0 ? util::IoError::last() : util::IoError::from_errno(EIO));
      done += w;
    }
  }
}

// The copy appears at `dest` whole, with its mode, in place of whatever was
// there: a link at `dest` is replaced, never written through.
std::expected<void, util::IoError> copy_file(const std::filesystem::path& source, const std::string& dest, mode_t mode) {
  util::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return std::unexpected(util::IoError::last());
  return util::replace_file(dest, [&](int to) { return copy_contents(from.get(), to); }, mode);
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(util::IoError::from_errno(ec.value()).text());
  return {};
}

// tar works in the destination it is started in (".") and reads the archive by
// its absolute path. It drops a leading "/" before it strips the first
// component, so a member "top//etc/x" would come out as "/etc/x": repeated
// slashes are made one first.
std::vector<std::string> tar_argv(const std::filesystem::path& source, const v1::FileDeploy& deploy) {
  std::vector<std::string> argv{"tar", "-zxf", std::filesystem::absolute(source).string(), "-C", ".",
                                "--strip-components", "1", "--transform=s,//*,/,g"};
  for (const auto& dir : deploy.exclude_dirs()) argv.push_back("--exclude=" + dir);
  return argv;
}

std::expected<bool, std::string> report_failed_tar(const platform::ProcessOutput& ran) {
  if (ran.exit_code) {
    log::error(kTarget, "Deploying an archive failed with exit code {}", *ran.exit_code);
  } else {
    log::error(kTarget, "Deploying an archive failed: tar was ended by signal {}", ran.signal);
  }
  return false;
}

// Marked as unfinished from before tar starts until what it wrote is on disk,
// so an unpack cut short is never taken for a deployed archive. The destination
// is opened once and tar works from that descriptor: a link swapped in at the
// path after the check is never followed.
std::expected<bool, std::string> unpack(const platform::AgentEnv& env, const std::filesystem::path& source,
                                        const v1::FileDeploy& deploy) {
  if (auto marked = mark_unpacking(env.paths, deploy.dest_path()); !marked) return std::unexpected(marked.error().text());
  if (auto made = create_dirs(deploy.dest_path()); !made) return std::unexpected(made.error());
  auto dest = open_archive_dest(deploy.dest_path());
  if (!dest) return std::unexpected(dest.error());
  const auto argv = tar_argv(source, deploy);
  const auto shown = command_text(argv);
  log::debug(kTarget, "Performing {}", shown);
  auto ran = env.runner->run_in(dest->get(), argv);
  if (!ran) return std::unexpected(ran.error().text());
  if (auto logged = log_child_output(kTarget, log::Level::Debug, ran->out); !logged) return std::unexpected(logged.error());
  if (auto logged = log_child_output(kTarget, log::Level::Debug, ran->err); !logged) return std::unexpected(logged.error());
  if (!ran->success()) return report_failed_tar(*ran);
  if (auto synced = env.sync_file_system(dest->get()); !synced) {
    return std::unexpected("Failed syncing " + deploy.dest_path() + " to disk: " + synced.error().text());
  }
  mark_unpacked(env.paths, deploy.dest_path());
  log::info(kTarget, "Performed {}", shown);
  return true;
}

std::expected<bool, std::string> copy(const std::filesystem::path& source, const v1::FileDeploy& deploy) {
  const auto& dest = deploy.dest_path();
  if (auto made = create_dirs(std::filesystem::path(dest).parent_path()); !made) return std::unexpected(made.error());
  log::debug(kTarget, "Performing cp {} {}", source.string(), dest);
  if (auto copied = copy_file(source, dest, static_cast<mode_t>(deploy.unix_file_mode())); !copied) {
    log::error(kTarget, "Failed deploying file: {}", copied.error().text());
    return std::unexpected(copied.error().text());
  }
  log::info(kTarget, "Performed cp {} {}", source.string(), dest);
  return true;
}

}  // namespace

std::expected<bool, std::string> source_downloaded(const std::filesystem::path& source, const char* target) {
  struct stat status {};
  if (::stat(source.c_str(), &status) == 0) return true;
  if (errno == ENOENT) {
    log::debug(target, "File {} not downloaded yet; cannot deploy it", source.string());
    return false;
  }
  const auto text = util::IoError::last().text();
  log::error(target, "Failed checking for existence of file: {}", text);
  return std::unexpected(text);
}

std::expected<bool, std::string> is_file_deploy_provisioned(const platform::Paths& paths,
                                                             const v1::FileDeploy& deploy) {
  log::trace(kCheckTarget, "({})", log::lazy([&] { return proto::debug_text(deploy); }));
  struct stat status {};
  if (::lstat(deploy.dest_path().c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    const auto text = util::IoError::last().text();
    log::error(kCheckTarget, "Failed checking for existence of dest: {}", text);
    return std::unexpected(text);
  }
  // Nothing placed here is a link: one found at the destination is not ours.
  if (S_ISLNK(status.st_mode)) return false;
  if (deploy.unarchive() && unpack_unfinished(paths, deploy.dest_path())) return false;
  return static_cast<uint64_t>(status.st_size) == static_cast<uint64_t>(deploy.size());
}

std::expected<bool, std::string> provision_file_deploy(const platform::AgentEnv& env, const std::string& file_id,
                                                       const v1::FileDeploy& deploy) {
  log::trace(kTarget, "({})", log::lazy([&] { return proto::debug_text(deploy); }));
  auto source = file::file_path(env.paths, file_id);
  if (!source) return std::unexpected(source.error());
  auto downloaded = source_downloaded(*source, kTarget);
  if (!downloaded || !*downloaded) return downloaded;
  return deploy.unarchive() ? unpack(env, *source, deploy) : copy(*source, deploy);
}

}  // namespace brenvo_agent::controller::bundle
