#pragma once
// This node's station in a BitScope blade rack as a Redfish ComputerSystem: its
// UUID, its blade's stations and their UUIDs as Oem data, and the power actions
// the rack offers. Everything is asked afresh of the blade controller and the
// configuration database on each collect.
#include <expected>

#include "configdb/config_db.hpp"
#include "hardware/bitscope/bitscope.hpp"
#include "proto/messages.hpp"
#include "util/boxed_error.hpp"

namespace brenvo_agent::redfish {

class BitScopeComputerSystemResolver {
 public:
  // Borrows both for one resolution; `driver` is loaded, initialised and answering.
  BitScopeComputerSystemResolver(configdb::ConfigDb& config_db, hardware::bitscope::Driver& driver)
      : config_db_(config_db), driver_(driver) {}

  // uuid, oem_json and actions, or the first failure of the controller or of the
  // configuration lookup (no current configuration included); nothing partial.
  std::expected<brenvo::agent::v1::ComputerSystem, util::BoxedError> collect() const;

 private:
  configdb::ConfigDb& config_db_;
  hardware::bitscope::Driver& driver_;
};

}  // namespace brenvo_agent::redfish
