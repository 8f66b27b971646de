/*
 * Keeps families in a mutex-guarded vector of shared handles. Registration checks that the name is
 * unique by a linear scan, then appends. Gathering copies the vector under the lock, then asks
 * each family for its values with the lock released.
 */
#include "metrics/registry.hpp"

#include <algorithm>

#include "util/debug_text.hpp"

namespace brenvo_agent::metrics {

std::string RegistryError::to_string() const { return "Duplicate metric family registration: " + name; }

std::string RegistryError::debug() const { return "AlreadyRegistered(" + util::quoted(name) + ")"; }

std::expected<void, RegistryError> Registry::register_family(std::shared_ptr<const Family> family) {
  // The check and the append happen under one lock, so two concurrent registrations of one name
  // cannot both succeed.
  std::lock_guard lock(mutex_);
  const bool taken = std::any_of(families_.begin(), families_.end(),
                                 [&](const auto& known) { return known->name() == family->name(); });
  if (taken) return std::unexpected(RegistryError{family->name()});
  families_.push_back(std::move(family));
  return {};
}

std::vector<GatheredFamily> Registry::gather() const {
  std::vector<std::shared_ptr<const Family>> families;
  {
    std::lock_guard lock(mutex_);
    // Copying the handles keeps the families alive, so Family::gather runs outside mutex_ and a
    // slow family never blocks registration.
    families = families_;
  }
  std::vector<GatheredFamily> gathered;
  gathered.reserve(families.size());
  for (const auto& family : families) {
    auto one = family->gather();
    // An unlabelled family always gives one metric, so only labelled families without series are
    // dropped here.
    if (!one.metrics.empty()) gathered.push_back(std::move(one));
  }
  return gathered;
}

std::expected<std::shared_ptr<Family>, RegistryError> add_family(Registry& registry, std::string name, std::string help,
                                                                  MetricKind kind, std::vector<std::string> label_names) {
  auto family = std::make_shared<Family>(std::move(name), std::move(help), kind, std::move(label_names));
  // On a duplicate the new family is released when it goes out of scope, and the caller gets only
  // the error.
  if (auto registered = registry.register_family(family); !registered) return std::unexpected(registered.error());
  return family;
}

const std::shared_ptr<Registry>& process_registry() {
  // A function-local static is initialised once, even when first reached from several threads at
  // once.
  static const auto registry = std::make_shared<Registry>();
  return registry;
}

}  // namespace brenvo_agent::metrics
