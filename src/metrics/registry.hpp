#pragma once
// The metrics registry: the families the agent reports, in the order they were
// registered. Collectors keep their own handles to their families and write
// through them; gathering reads what was written last. Safe for use from any
// thread. Nothing is ever unregistered.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/family.hpp"
#include "metrics/model.hpp"

namespace brenvo_agent::metrics {

struct RegistryError {
  std::string name;  // the family that was already registered

  // "Duplicate metric family registration: <name>"
  std::string to_string() const;
  // AlreadyRegistered("<name>")
  std::string debug() const;
  bool operator==(const RegistryError&) const = default;
};

class Registry {
 public:
  // Fails, changing nothing, when a family of the same name is registered already.
  std::expected<void, RegistryError> register_family(std::shared_ptr<const Family> family);
  // Every registered family with its current values, in registration order,
  // leaving out labelled families that have no series yet.
  std::vector<GatheredFamily> gather() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Family>> families_;
};

// Makes a family and registers it; the caller keeps the handle to write through.
std::expected<std::shared_ptr<Family>, RegistryError> add_family(Registry& registry, std::string name, std::string help,
                                                                  MetricKind kind,
                                                                  std::vector<std::string> label_names = {});

// The one registry of the agent process, made on first use. Only main reaches for
// it; everything else is handed a registry.
const std::shared_ptr<Registry>& process_registry();

}  // namespace brenvo_agent::metrics
