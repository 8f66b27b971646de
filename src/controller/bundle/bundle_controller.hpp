#pragma once
// Deploys the bundles of the current configuration and removes what recorded
// bundles placed once the configuration no longer names them.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "configdb/config_db.hpp"
#include "controller/controller.hpp"
#include "platform/agent_env.hpp"
#include "util/partial_leftovers.hpp"

namespace brenvo_agent::controller::bundle {

class BundleController : public Controller {
 public:
  BundleController(platform::AgentEnv env, std::shared_ptr<configdb::ConfigDb> config_db)
      : env_(std::move(env)), config_db_(std::move(config_db)), built_at_(util::file_stamp_now()) {}
  std::expected<void, util::BoxedError> start() override;

 private:
  platform::AgentEnv env_;
  std::shared_ptr<configdb::ConfigDb> config_db_;
  // Every controller is built before any starts: temporary files older than
  // this were left by an earlier run, never by a writer of this one.
  std::chrono::system_clock::time_point built_at_;
};

// Every file id and destination must be acceptable and every source downloaded
// (".service" destinations included, though those are never deployed) before
// anything is placed: archives first, then plain files. True when all are in
// place; false when a source is missing or tar failed.
// `recorded`: the destinations (normal paths) of the archives that records of
// deployed bundles name, nothing when the records cannot be read (see
// provision_file_deploy).
std::expected<bool, std::string> provision_bundle(const platform::AgentEnv& env, const brenvo::agent::v1::Bundle& bundle,
                                                  const std::optional<std::set<std::string>>& recorded =
                                                      std::set<std::string>{});

// One pass each. Removal removes what every recorded bundle whose name the
// current configuration no longer lists placed, except at or inside a
// destination that a bundle of the current configuration names, and then its
// record; a bundle whose removal failed keeps its record, holding only the
// deploys whose removal is not done yet, for the next pass to try again.
// Provisioning logs a refused bundle and goes on with the next one,
// and stores a bundle's record only when it differs from the stored one;
// bundles of one name share one record, with the deploys of each.
// The controller never runs the two at once.
void run_provision_bundles(const platform::AgentEnv& env, configdb::ConfigDb& config_db);
// Removal also removes a copy that stayed unrecorded after its rename (its
// folder not synced, another deploy of its bundle failing, or the agent killed
// before the record), once the configuration no longer names its destination.
void run_deprovision_bundles(const platform::Paths& paths, configdb::ConfigDb& config_db);

// Removal passes one after the other: a removal that fails for good is logged
// when it starts failing and again when its failure changes, once it has
// worked and fails anew, not at every pass.
class BundleRemoval {
 public:
  explicit BundleRemoval(platform::Paths paths) : paths_(std::move(paths)) {}
  void run(configdb::ConfigDb& config_db);

 private:
  platform::Paths paths_;
  std::map<std::string, std::string> failing_;  // by what failed, the text logged
};

}  // namespace brenvo_agent::controller::bundle
