#include "controller/bundle/file_deploy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "controller/bundle/command_text.hpp"
#include "controller/bundle/deploys_under_way.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/stage.hpp"
#include "controller/bundle/staged_unpack.hpp"
#include "controller/child_output.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"
#include "proto/debug_text.hpp"
#include "util/io_error.hpp"
#include "util/regular_file.hpp"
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
    if (auto written = util::write_all(to, std::string_view(buffer, static_cast<size_t>(n))); !written) return written;
  }
}

// The copy appears at `dest` whole, with its mode, in place of whatever was
// there: a link at `dest` is replaced, never written through, and so is none
// on the way to it that a user other than root could have placed.
std::expected<void, std::string> copy_file(const std::filesystem::path& source, const std::string& dest, mode_t mode,
                                           const util::Syncs& syncs) {
  auto folder = open_dest_folder(std::filesystem::path(dest).parent_path().string(), dest, true);
  if (!folder) return std::unexpected(folder.error());
  auto from = util::open_regular(source);
  if (!from) return std::unexpected(from.error().text());
  auto copied = util::replace_file_at(
      folder->get(), std::filesystem::path(dest).filename().string(),
      [&](int to) { return copy_contents(from->get(), to); }, mode, syncs);
  if (!copied) return std::unexpected(copied.error().text());
  return {};
}

// tar works in the folder it is started in (".", the unpack's private folder)
// and reads the archive by its absolute path. It drops a leading "/" before it strips the first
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

// tar runs in the C locale, so that it says why it failed in the system's own
// words whatever language the agent's environment asks for: only tar knows
// that a write failed for room (a file system may as well be full because tar
// failed, on an archive it could not read).
const std::vector<std::string> kTarEnvironment{"LC_ALL=C"};

// Whether the file system that holds what is open at `fd` has no room left for
// the agent (nor for tar, run as the agent): no block or no inode.
bool out_of_room(int fd) {
  struct statvfs status {};
  if (::fstatvfs(fd, &status) != 0) return false;
  const bool root = ::geteuid() == 0;  // root may take the blocks kept for it
  return (root ? status.f_bfree : status.f_bavail) == 0 || (root ? status.f_ffree : status.f_favail) == 0;
}

// Whether a failed tar, whose standard error is `err`, failed for room in the
// stage open at `stage`: it says so ("tar: ./x: Cannot open: No space left on
// device"), or that a write came out short ("tar: x: Wrote only 9216 of 10240
// bytes", GNU tar's words where the file system filled up in the middle of a
// write) while that file system is full.
bool failed_for_room(std::string_view err, int stage) {
  const auto lines = platform::output_lines(err);
  const auto says = [&](auto&& holds) { return std::ranges::any_of(lines, holds); };
  if (says([](std::string_view line) { return line.ends_with(": No space left on device"); })) return true;
  return says([](std::string_view line) { return line.find(": Wrote only ") != std::string_view::npos; }) &&
         out_of_room(stage);
}

// `where` says what was unpacked where, for a failure that the stage's folder
// ran out of room.
std::expected<bool, std::string> run_tar(const platform::AgentEnv& env, const Stage& stage,
                                         const std::vector<std::string>& argv, const std::string& shown,
                                         const std::string& where) {
  log::debug(kTarget, "Performing {}", shown);
  auto ran = env.runner->run_in(stage.fd(), argv, kTarEnvironment);
  if (!ran) return std::unexpected(ran.error().text());
  if (auto logged = log_child_output(kTarget, log::Level::Debug, ran->out); !logged) return std::unexpected(logged.error());
  if (auto logged = log_child_output(kTarget, log::Level::Debug, ran->err); !logged) return std::unexpected(logged.error());
  if (!ran->success() && failed_for_room(ran->err, stage.fd())) {
    return std::unexpected(where + ": " + util::IoError::from_errno(ENOSPC).text());
  }
  if (!ran->success()) return report_failed_tar(*ran);
  return true;
}

// Marked as unfinished from before tar starts until what the unpack placed is
// on disk, so an unpack cut short is never taken for a deployed archive. tar
// unpacks into a private folder (beside the destination, or in the download
// folder where the destination is a mount point), and what it made is
// moved into the destination through descriptors opened without following
// links: neither a link swapped in along the path nor one standing in the tree
// is ever written through.
std::expected<bool, std::string> unpack(const platform::AgentEnv& env, const std::filesystem::path& source,
                                        const v1::FileDeploy& deploy, Recorded recorded) {
  const auto& dest_path = deploy.dest_path();
  // What an unfinished unpack placed may not be on disk, though it is in place.
  const bool again = unpack_unfinished(env.paths, dest_path);
  bool marked = again;
  const auto mark = [&]() -> std::expected<void, util::IoError> {
    if (marked) return {};
    auto done = mark_unpacking(env.paths, dest_path, env.syncs);
    marked = done.has_value();
    return done;
  };
  // A failure to write in a folder says which one, and for what: the download
  // folder may be far smaller than the destination.
  const auto unpacking_in = [&](const std::filesystem::path& folder) {
    return fmt::format("unpacking {} for {} in {}", source.string(), dest_path, folder.string());
  };
  // The marker names the destination to the start-up sweep, which finds a stage
  // that a crash left for it; for a recorded destination it looks anyway.
  // So an unpack that changes nothing there (an unchanged archive, at every
  // pass) writes no marker and syncs nothing.
  if (recorded != Recorded::yes) {
    if (auto done = mark(); !done) return std::unexpected(unpacking_in(env.paths.download_dir) + ": " + done.error().text());
  }
  auto dest = open_archive_dest(dest_path, true);
  if (!dest) return std::unexpected(dest.error());
  const bool mount_point = stages_in_downloads(dest->parent.get(), dest->dir.get());
  const auto where = unpacking_in(mount_point ? env.paths.download_dir : normal_dest(dest_path).parent_path());
  // Never inside the destination, and off its parent where it is a mount point
  // (stage_folder says why).
  auto stage = Stage::make_for(env.paths, dest->parent.get(), dest->dir.get(), dest_path);
  if (!stage) return std::unexpected(where + ": " + stage.error());
  // Copies made beside their places in the destination are marked too, so the
  // start-up sweep looks for them only where a copy across was cut short.
  const bool across = !on_one_mount(stage->fd(), dest->dir.get());
  const auto argv = tar_argv(source, deploy);
  const auto shown = command_text(argv);
  auto unpacked = run_tar(env, *stage, argv, shown, where);
  if (!unpacked || !*unpacked) return unpacked;
  const auto before_changes = [&]() -> std::expected<void, util::IoError> {
    if (auto done = mark(); !done) return done;
    if (!across) return {};
    return mark_copying_across(env.paths, dest_path, env.syncs);
  };
  if (auto placed = place_staged(stage->fd(), dest->dir.get(), env.syncs, again, before_changes); !placed) {
    const auto& failure = placed.error();
    return std::unexpected((failure.sync ? "Failed syncing " + dest_path + " to disk: " : "Failed placing " + dest_path + ": ") +
                           failure.text);
  }
  // Every copy has been moved into place: none is left for a sweep. Only now
  // is the tree marked as placed across, before its bundle is recorded: a copy
  // across that failed placed nothing that a record will name, and a mark
  // left by it would hold up the removal of whatever is placed there next. A
  // destination in place that an older agent placed across, unchanged since,
  // gets that mark now too, once. A tree placed where no partition is mounted,
  // at a destination no record names, is not across, whatever an earlier one
  // there was: its mark goes. One a record names keeps it: that may be a
  // partition out for now (late at boot, a card out), whose record's removal
  // must still wait for it.
  if (across) {
    mark_copied_across(env.paths, dest_path);
    if (auto done = mark_placed_across(env.paths, dest_path, env.syncs); !done) {
      return std::unexpected("Failed placing " + dest_path + ": " + done.error().text());
    }
  } else if (!mount_point && recorded == Recorded::no) {
    mark_removed_across(env.paths, dest_path);
  }
  // Gone before the marker, so that a stage a crash leaves is always one for a
  // destination that a marker or a record names.
  stage->remove();
  if (marked) mark_unpacked(env.paths, dest_path);
  log::info(kTarget, "Performed {}", shown);
  return true;
}

// Marked from before the rename until the copy is in place: that mark says "do
// it again". Once the rename is made and its folder sync tried, whether the
// sync worked or not, the copy is marked as renamed too (see mark_copy_renamed),
// so that until its bundle is recorded a configuration that drops it takes the
// agent's file away. Only then, and only when the folder sync worked, does the
// first mark go: a copy in place is not done again, though its bundle stays
// unrecorded while another of its deploys fails. A copy killed inside that
// folder sync leaves the first mark alone: on disk it cannot be told from one
// cut short before its rename, and a stray file left beats a user's file
// removed. A failure before the rename left whatever stood at `dest` and marks
// nothing more; a second mark that cannot be written fails the copy, which the
// next pass does again.
std::expected<bool, std::string> copy(const platform::AgentEnv& env, const std::filesystem::path& source,
                                      const v1::FileDeploy& deploy) {
  const auto& dest = deploy.dest_path();
  log::debug(kTarget, "Performing cp {} {}", source.string(), dest);
  bool renamed = false;
  auto syncs = env.syncs;
  syncs.folder = [&](int fd) {
    renamed = true;  // the folder is synced only once the copy is at its name
    return env.syncs.folder(fd);
  };
  std::expected<void, std::string> copied;
  if (auto marked = mark_copying(env.paths, dest, env.syncs); !marked) {
    copied = std::unexpected(marked.error().text());
  } else {
    copied = copy_file(source, dest, static_cast<mode_t>(deploy.unix_file_mode()), syncs);
  }
  if (renamed) {
    if (auto marked = mark_copy_renamed(env.paths, dest, env.syncs); !marked) {
      const auto text = fmt::format("marking the copy to {} as renamed: {}", dest, marked.error().text());
      if (copied) {
        copied = std::unexpected(text);
      } else {
        log::error(kTarget, "Failed {}", text);
      }
    }
  }
  if (!copied) {
    log::error(kTarget, "Failed deploying file: {}", copied.error());
    return std::unexpected(copied.error());
  }
  mark_copied(env.paths, dest);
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
  if (deploy.unarchive() ? unpack_unfinished(paths, deploy.dest_path()) : copy_unfinished(paths, deploy.dest_path())) {
    return false;
  }
  return static_cast<uint64_t>(status.st_size) == static_cast<uint64_t>(deploy.size());
}

std::expected<bool, std::string> provision_file_deploy(const platform::AgentEnv& env, const std::string& file_id,
                                                       const v1::FileDeploy& deploy, Recorded recorded) {
  log::trace(kTarget, "({})", log::lazy([&] { return proto::debug_text(deploy); }));
  auto source = file::file_path(env.paths, file_id);
  if (!source) return std::unexpected(source.error());
  auto downloaded = source_downloaded(*source, kTarget);
  if (!downloaded || !*downloaded) return downloaded;
  return deploy.unarchive() ? unpack(env, *source, deploy, recorded) : copy(env, *source, deploy);
}

}  // namespace brenvo_agent::controller::bundle
