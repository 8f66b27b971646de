#include "controller/bundle/bundle_controller.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "configdb/current_config.hpp"
#include "controller/bundle/deploys_under_way.hpp"
#include "controller/bundle/dest_path.hpp"
#include "controller/bundle/file_deploy.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "controller/bundle/leftovers.hpp"
#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

namespace v1 = brenvo::agent::v1;
constexpr const char* kTarget = "brenvo_agent::controller::bundle";
constexpr const char* kProvisionTarget = "brenvo_agent::controller::bundle::provision_bundle";

bool is_unit_file(const v1::FileDeploy& deploy) { return deploy.dest_path().ends_with(".service"); }

// Fails, with a text quoting the value, when a file id or destination of the
// bundle is refused (see file::file_path, check_deploy_dest, check_dest_links and
// check_archive_dest).
std::expected<void, std::string> check_bundle(const platform::AgentEnv& env, const v1::Bundle& bundle) {
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    if (auto path = file::file_path(env.paths, id); !path) return std::unexpected(path.error());
    if (is_unit_file(deploy)) {
      if (auto dest = check_dest_path(deploy.dest_path()); !dest) return std::unexpected(dest.error());
      continue;
    }
    if (auto dest = check_deploy_dest(deploy.dest_path(), deploy.unarchive()); !dest) return std::unexpected(dest.error());
    if (auto links = check_dest_links(deploy.dest_path()); !links) return std::unexpected(links.error());
    if (deploy.unarchive()) {
      if (auto dest = check_archive_dest(deploy.dest_path()); !dest) return std::unexpected(dest.error());
    }
  }
  return {};
}

// Ids and destinations first, then the sources: nothing of a bundle is placed
// until all of it can be.
std::expected<bool, std::string> ready(const platform::AgentEnv& env, const v1::Bundle& bundle) {
  if (auto checked = check_bundle(env, bundle); !checked) return std::unexpected(checked.error());
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    auto downloaded = source_downloaded(*file::file_path(env.paths, id), kProvisionTarget);
    if (!downloaded || !*downloaded) return downloaded;
  }
  return true;
}

// `recorded`: the archive destinations the records name; nothing when the
// records cannot be read.
std::expected<bool, std::string> place(const platform::AgentEnv& env, const v1::Bundle& bundle, bool archives,
                                       const std::optional<std::set<std::string>>& recorded) {
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    if (deploy.unarchive() != archives || is_unit_file(deploy)) continue;
    auto in_place = is_file_deploy_provisioned(env.paths, deploy);
    if (!in_place) return in_place;
    if (*in_place) continue;
    const auto named = !recorded                                                     ? Recorded::unknown
                       : recorded->contains(normal_dest(deploy.dest_path()).string()) ? Recorded::yes
                                                                                      : Recorded::no;
    auto placed = provision_file_deploy(env, id, deploy, named);
    if (!placed || !*placed) return placed;
  }
  return true;
}

// Whether `outer` is `inner` or one of the folders above it.
bool holds(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  const auto [end, unused] = std::ranges::mismatch(outer, inner);
  return end == outer.end();
}

// The destinations of `config`, as normal paths; a refused one holds nothing.
std::vector<std::filesystem::path> current_dests(const v1::Config& config) {
  std::vector<std::filesystem::path> out;
  for (const auto& bundle : config.bundles()) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      if (check_deploy_dest(deploy.dest_path(), deploy.unarchive())) out.push_back(normal_dest(deploy.dest_path()));
    }
  }
  return out;
}

// The failures of one removal pass, by what failed: a removal that fails for
// good is logged when it starts failing and when its failure changes, not at
// every pass.
using Failures = std::map<std::string, std::string>;

// A removal never reaches into another file system: what it left for that is
// said once, since the removal then counts as done.
void log_mounts_left(const std::filesystem::path& folder, const std::vector<std::string>& left) {
  for (const auto& mount : left) {
    log::info(kTarget, "Left {} in place: it is a mount point, and a removal never reaches into another file system",
              (folder / mount).string());
  }
}

// Removes everything in the folder open at `dir` (at `path`) but the paths of
// `kept` and the folders on the way to them; false when something could not go.
bool remove_around(int dir, const std::filesystem::path& path, const std::vector<std::filesystem::path>& kept,
                   Failures& failures) {
  auto names = names_in(dir);
  if (!names) {
    failures[path.string()] = fmt::format("Failed removing directory {}: {}", path.string(), names.error().text());
    return false;
  }
  bool all = true;
  for (const auto& name : *names) {
    const auto inner = path / name;
    if (std::ranges::find(kept, inner) != kept.end()) continue;
    if (std::ranges::none_of(kept, [&](const auto& k) { return holds(inner, k); })) {
      auto removed = remove_tree_at(dir, name);
      if (removed) {
        log_mounts_left(path, *removed);
      } else if (removed.error().code != ENOENT) {
        failures[inner.string()] = fmt::format("Failed removing directory {}: {}", inner.string(), removed.error().text());
        all = false;
      }
      continue;
    }
    // On the way to a live destination: only a real folder on this file system
    // is gone into, and nothing on that way is removed.
    util::UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid() && !on_one_mount(dir, folder.get())) {
      log_mounts_left(path, {name});
    } else if (folder.valid()) {
      all = remove_around(folder.get(), inner, kept, failures) && all;
    }
  }
  return all;
}

std::string joined(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p.string();
  return out;
}

// Removes what a dropped deploy placed, reaching it as a deploy does (never
// through a link that a user other than root could have placed); an archive's
// tree keeps the destinations of the current configuration inside it. True
// when nothing of it is left to remove, or the destination is refused (which
// no later pass changes); false after a failure, which a later pass tries again.
bool remove_deploy(const v1::FileDeploy& deploy, const std::vector<std::filesystem::path>& kept, Failures& failures) {
  const auto& dest = deploy.dest_path();
  const char* kind = deploy.unarchive() ? "directory" : "file";
  const auto fail = [&](const std::string& text) {
    failures[dest] = fmt::format("Failed removing {} {}: {}", kind, dest, text);
    return false;
  };
  if (auto checked = check_dest_path(dest); !checked) {
    fail(checked.error());
    return true;  // refused for good: left alone
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dest, ec))) return true;
  const auto path = normal_dest(dest);
  auto parent = open_dest_folder(path.parent_path().string(), dest, false);
  if (!parent) return fail(parent.error());
  const auto name = path.filename().string();
  if (!deploy.unarchive()) {
    if (is_mount_point_at(parent->get(), name)) {
      log_mounts_left(path.parent_path(), {name});  // a file bound over
    } else if (::unlinkat(parent->get(), name.c_str(), 0) == 0) {
      log::info(kTarget, "Removed {}", dest);
    } else if (errno != ENOENT) {
      return fail(util::IoError::last().text());
    }
    return true;
  }
  if (!kept.empty()) {
    log::debug(kTarget, "Left {} in place: it holds {}, which the current configuration deploys", dest, joined(kept));
    util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return !dir.valid() || remove_around(dir.get(), path, kept, failures);
  }
  // A mount point cannot be removed, and is not the agent's to unmount: what it
  // holds goes. A link at the destination goes itself; what it points to stays.
  util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool mount_point = dir.valid() && !on_one_mount(parent->get(), dir.get());
  auto removed = mount_point ? remove_inside(dir.get()) : remove_tree_at(parent->get(), name);
  if (!removed) {
    if (removed.error().code == ENOENT) return true;
    return fail(removed.error().text());
  }
  if (mount_point) {
    log::debug(kTarget, "Left {} in place: it is a mount point; what it held is removed", dest);
    log_mounts_left(path, *removed);
  } else if (removed->empty()) {
    log::info(kTarget, "Removed dictory {}", dest);
  } else {
    log_mounts_left(path.parent_path(), *removed);
  }
  return true;
}

// The destination among `dests` that is `dest` or holds it, if any. Against
// those of the current configuration: a renamed bundle with the same
// destination must not lose its live file or directory, nor an archive's tree
// a file that a dropped bundle placed there too. Against those of dropped
// records: what one of them reaches goes with its removal, which says once
// what it left.
std::optional<std::filesystem::path> still_used(const std::vector<std::filesystem::path>& dests,
                                                const std::filesystem::path& dest) {
  for (const auto& used : dests) {
    if (holds(used, dest)) return used;
  }
  return std::nullopt;
}

// Whether the removal of an archive placed across into a mount point (a
// partition) waits: its destination is no mount point now, its file system not
// mounted (late at boot, a card out), or gone (an automounter removes the
// folder with the card and makes it again when the card is back). What the
// archive placed is on that file system, and the folder is where it is
// mounted: both stay, with the record, until it is mounted again.
bool waits_for_its_mount(const platform::Paths& paths, const v1::FileDeploy& deploy, Failures& failures) {
  const auto& dest = deploy.dest_path();
  if (!deploy.unarchive() || !check_dest_path(dest) || !placed_across(paths, dest)) return false;
  const auto path = normal_dest(dest);
  auto parent = open_dest_folder(path.parent_path().string(), dest, false);
  if (!parent) return false;  // the removal says why
  util::UniqueFd dir(::openat(parent->get(), path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const bool gone = !dir.valid() && errno == ENOENT;
  if (!gone && (!dir.valid() || !on_one_mount(parent->get(), dir.get()))) return false;
  failures[dest] = fmt::format(
      "Failed removing directory {}: it is no mount point now, as it was when the archive was placed on the file "
      "system mounted there; what the archive placed is removed once that is mounted again",
      dest);
  return true;
}

// False when a removal failed or waits.
bool remove_unless_used(const platform::Paths& paths, const std::vector<std::filesystem::path>& current,
                        const v1::FileDeploy& deploy, Failures& failures) {
  const auto& dest = deploy.dest_path();
  const auto wanted = normal_dest(dest);
  const auto used = still_used(current, wanted);
  if (used && *used == wanted) {
    log::debug(kTarget, "Left {} in place: the current configuration deploys it too", dest);
  } else if (used) {
    log::debug(kTarget, "Left {} in place: it lies inside {}, which the current configuration deploys", dest,
               used->string());
  } else if (waits_for_its_mount(paths, deploy, failures)) {
    return false;
  } else {
    std::vector<std::filesystem::path> inside;
    for (const auto& other : current) {
      if (holds(wanted, other)) inside.push_back(other);
    }
    if (!remove_deploy(deploy, inside, failures)) return false;
    if (deploy.unarchive()) mark_removed_across(paths, dest);
  }
  return true;
}

// The destinations (normal paths) that the removal of `bundles` reaches.
std::vector<std::filesystem::path> removed_dests(const std::vector<v1::Bundle>& bundles) {
  std::vector<std::filesystem::path> out;
  for (const auto& bundle : bundles) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      if (check_dest_path(deploy.dest_path())) out.push_back(normal_dest(deploy.dest_path()));
    }
  }
  return out;
}

// A copy renamed into place stays marked as such until its bundle is recorded
// (a failed folder sync, another deploy of the bundle failing, a kill or a
// failed record keeps it unrecorded); once the configuration no longer names
// its destination, no record will ever remove it, so the mark does. A copy
// marked only as under way was never renamed there: what stands there is not
// the agent's. One at or inside a destination of a `dropped` record goes with
// that record, which says once what it left. The marks go either way.
void remove_dropped_copies(const platform::Paths& paths, const std::vector<std::filesystem::path>& current,
                           const std::vector<v1::Bundle>& dropped, Failures& failures) {
  const auto recorded = removed_dests(dropped);
  std::set<std::string> marked;
  for (const auto kind : {DeployKind::copy, DeployKind::copy_renamed}) {
    for (auto& dest : marked_dests(paths, kind)) marked.insert(std::move(dest));
  }
  for (const auto& dest : marked) {
    if (still_used(current, normal_dest(dest))) continue;
    if (copy_renamed(paths, dest) && !still_used(recorded, normal_dest(dest))) {
      v1::FileDeploy deploy;
      deploy.set_dest_path(dest);
      if (!remove_deploy(deploy, {}, failures)) continue;
    }
    clear_copy_renamed(paths, dest);
    mark_copied(paths, dest);
  }
}

// Removes what copies of an earlier run left beside the current destinations;
// false while no current configuration names them (the pass logs why).
bool remove_earlier_leftovers(configdb::ConfigDb& config_db, std::chrono::system_clock::time_point built_at) {
  auto config = config_db.find_current_config();
  if (!config) return false;
  remove_copy_leftovers(**config, built_at);
  return true;
}

// The records of deployed bundles; none when they cannot be read (logged).
std::optional<std::vector<v1::Bundle>> deployed_records(configdb::ConfigDb& config_db) {
  auto deployed = config_db.find_deployed_bundles();
  if (deployed) return std::move(*deployed);
  log::error(kTarget, "Failed loading deployed bundles: {}", deployed.error().debug());
  return std::nullopt;
}

// The destinations (normal paths) of the archives of `bundles`.
std::set<std::string> archive_dests(const std::vector<v1::Bundle>& bundles) {
  std::set<std::string> out;
  for (const auto& bundle : bundles) {
    for (const auto& [id, deploy] : bundle.file_deploys()) {
      if (deploy.unarchive() && check_dest_path(deploy.dest_path())) out.insert(normal_dest(deploy.dest_path()).string());
    }
  }
  return out;
}

// A copy's renamed mark stays until its bundle is recorded: till then, a
// configuration that drops the bundle takes the copy away by that mark, as no
// record will.
void copies_recorded(const platform::Paths& paths, const v1::Bundle& bundle) {
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    if (!deploy.unarchive()) clear_copy_renamed(paths, deploy.dest_path());
  }
}

// Storing a record that is already there would only sync the store again.
bool already_stored(const std::vector<v1::Bundle>& records, const v1::Bundle& bundle) {
  return std::ranges::any_of(records, [&](const v1::Bundle& record) {
    return record.name() == bundle.name() && google::protobuf::util::MessageDifferencer::Equals(record, bundle);
  });
}

// Whether no bundle after the one at `at` has its name.
bool last_of_its_name(const google::protobuf::RepeatedPtrField<v1::Bundle>& bundles, int at) {
  return std::none_of(bundles.begin() + at + 1, bundles.end(),
                      [&](const v1::Bundle& later) { return later.name() == bundles[at].name(); });
}

// The archive destinations beside which the start-up sweep looks for stages
// without a marker: those of the current configuration and of the records.
std::set<std::string> known_archive_dests(configdb::ConfigDb& config_db) {
  auto dests = archive_dests(deployed_records(config_db).value_or(std::vector<v1::Bundle>{}));
  if (auto config = config_db.find_current_config(); config && *config) {
    dests.merge(archive_dests({(*config)->bundles().begin(), (*config)->bundles().end()}));
  }
  return dests;
}

std::string list_text(const std::vector<v1::Bundle>& bundles) {
  std::string out = "[";
  for (size_t i = 0; i < bundles.size(); ++i) out += (i ? ", " : "") + proto::debug_text(bundles[i]);
  return out + "]";
}

// Removes what the recorded `bundle` placed, but at or inside the destinations
// `done` of dropped records removed before it in this pass: those went with
// them, and what they left is said once. The record goes only with the
// last of it: after a failure it stays, and the next pass tries again, so no
// tree is left with no record. What is done is not done again: the record is
// stored anew without the deploys whose removal is done, since a removal
// repeated at every pass would empty a mount point at the destination each
// time, with what an application wrote there since. A pass that removed
// nothing stores nothing.
void remove_bundle(const platform::Paths& paths, configdb::ConfigDb& config_db,
                   const std::vector<std::filesystem::path>& current, const std::vector<std::filesystem::path>& done,
                   const v1::Bundle& bundle, Failures& failures) {
  v1::Bundle left = bundle;
  left.clear_file_deploys();
  for (const auto& [id, deploy] : bundle.file_deploys()) {
    const bool gone = check_dest_path(deploy.dest_path()) && still_used(done, normal_dest(deploy.dest_path()));
    if (!gone && !remove_unless_used(paths, current, deploy, failures)) (*left.mutable_file_deploys())[id] = deploy;
  }
  if (left.file_deploys().empty()) {
    if (auto deleted = config_db.delete_deployed_bundle(bundle.name()); !deleted) {
      log::error(kTarget, "Failed storing indication that bundle was deprovisioned: {}", deleted.error().to_string());
    }
  } else if (left.file_deploys().size() != bundle.file_deploys().size()) {
    if (auto stored = config_db.store_deployed_bundle(left); !stored) {
      log::error(kTarget, "Failed storing bundle deployed status: {}", stored.error().to_string());
    }
  }
}

}  // namespace

std::expected<bool, std::string> provision_bundle(const platform::AgentEnv& env, const v1::Bundle& bundle,
                                                  const std::optional<std::set<std::string>>& recorded) {
  log::trace(kProvisionTarget, "({})", log::lazy([&] { return proto::debug_text(bundle); }));
  auto all_ready = ready(env, bundle);
  if (!all_ready || !*all_ready) return all_ready;
  auto archives = place(env, bundle, true, recorded);
  if (!archives || !*archives) return archives;
  return place(env, bundle, false, recorded);
}

void run_provision_bundles(const platform::AgentEnv& env, configdb::ConfigDb& config_db) {
  auto config = configdb::current_config_or_none(config_db, kTarget);
  if (!config) return;
  const auto& bundles = config->bundles();
  const auto read = deployed_records(config_db);
  const auto records = read.value_or(std::vector<v1::Bundle>{});
  // Records that cannot be read may name any destination: no pass then drops a
  // mark a record relies on (a partition's placed-across mark while it is out).
  const auto recorded = read ? std::optional(archive_dests(*read)) : std::nullopt;
  // Records are kept by name: bundles of one name share one record, holding the
  // deploys of each of them in place, stored once the last of them is handled.
  // One record per bundle would overwrite the other at every pass, and dropping
  // the name would remove what only one of them placed.
  std::map<std::string, v1::Bundle> in_place;
  for (int i = 0; i < bundles.size(); ++i) {
    const auto& bundle = bundles[i];
    // A refusal stays until the configuration changes, so it holds up no other
    // bundle; a failure to place one ends the pass.
    if (auto checked = check_bundle(env, bundle); !checked) {
      log::error(kTarget, "Failed provisioning bundle: {}", checked.error());
    } else if (auto provisioned = provision_bundle(env, bundle, recorded); !provisioned) {
      log::error(kTarget, "Failed provisioning bundle: {}", provisioned.error());
      return;
    } else if (*provisioned) {
      in_place[bundle.name()].MergeFrom(bundle);
    }
    const auto placed = in_place.find(bundle.name());
    if (placed == in_place.end() || !last_of_its_name(bundles, i)) continue;
    if (!already_stored(records, placed->second)) {
      if (auto stored = config_db.store_deployed_bundle(placed->second); !stored) {
        log::error(kTarget, "Failed storing bundle deployed status: {}", stored.error().to_string());
        continue;
      }
    }
    copies_recorded(env.paths, placed->second);
  }
}

namespace {

// What the placing and the removal passes share: a placing pass works from the
// configuration it read at its start, a removal pass perhaps from a later one;
// run at once, the one could empty a tree that the other is filling. So they
// never run at once, and each reads its configuration once the other has ended.
struct Passes {
  std::mutex lock;
  bool swept = false;

  // The first pass of either kind sweeps what unpacks of an earlier run left:
  // an unpack of a recorded destination makes its stage without a marker, so
  // once a removal has dropped that record, nothing would name the stage.
  void sweep_unpack_leftovers(const platform::Paths& paths, configdb::ConfigDb& config_db,
                              std::chrono::system_clock::time_point built_at) {
    if (swept) return;
    remove_unpack_leftovers(paths, known_archive_dests(config_db), built_at);
    swept = true;
  }
};

}  // namespace

// One removal pass; false when it could not run.
bool deprovision(const platform::Paths& paths, configdb::ConfigDb& config_db, Failures& failures) {
  auto config = configdb::current_config_or_none(config_db, kTarget);
  if (!config) return false;
  const auto current = current_dests(*config);
  auto deployed = config_db.find_deployed_bundles();
  if (!deployed) {
    log::error(kTarget, "Failed loading deployed bundles: {}", deployed.error().debug());
    remove_dropped_copies(paths, current, {}, failures);  // a mark needs no record
    return false;
  }
  std::vector<v1::Bundle> selected;
  for (const auto& recorded : *deployed) {
    const auto named = [&](const v1::Bundle& b) { return b.name() == recorded.name(); };
    if (std::ranges::none_of(config->bundles(), named)) selected.push_back(recorded);
  }
  remove_dropped_copies(paths, current, selected, failures);
  if (selected.empty()) return true;
  log::debug(kTarget, "Deprovisioned bundles: {}", log::lazy([&] { return list_text(selected); }));
  std::vector<std::filesystem::path> done;
  for (const auto& bundle : selected) {
    remove_bundle(paths, config_db, current, done, bundle, failures);
    const auto dests = removed_dests({bundle});
    done.insert(done.end(), dests.begin(), dests.end());
  }
  return true;
}

void BundleRemoval::run(configdb::ConfigDb& config_db) {
  Failures failures;
  if (!deprovision(paths_, config_db, failures)) return;
  for (const auto& [what, text] : failures) {
    if (const auto last = failing_.find(what); last == failing_.end() || last->second != text) log::error(kTarget, "{}", text);
  }
  failing_ = std::move(failures);
}

void run_deprovision_bundles(const platform::Paths& paths, configdb::ConfigDb& config_db) {
  BundleRemoval(paths).run(config_db);
}

std::expected<void, util::BoxedError> BundleController::start() {
  log::trace(kTarget, "start()");
  auto passes = std::make_shared<Passes>();
  spawn_periodic(
      kTarget, env_.periods.reconcile,
      [env = env_, db = config_db_, built_at = built_at_, passes, swept = false]() mutable {
        std::lock_guard alone(passes->lock);
        passes->sweep_unpack_leftovers(env.paths, *db, built_at);
        if (!swept) swept = remove_earlier_leftovers(*db, built_at);
        run_provision_bundles(env, *db);
      },
      *env_.clock, *env_.threads);
  spawn_periodic(
      kTarget, env_.periods.reconcile,
      [paths = env_.paths, removal = BundleRemoval(env_.paths), db = config_db_, built_at = built_at_,
       passes]() mutable {
        std::lock_guard alone(passes->lock);
        passes->sweep_unpack_leftovers(paths, *db, built_at);
        removal.run(*db);
      },
      *env_.clock, *env_.threads);
  return {};
}

}  // namespace brenvo_agent::controller::bundle
