/*
 * Keeps the id counter and the holds under one mutex. take_ids and add hand out ids from the same
 * counter, take removes one hold, and end hands over the holds still kept, after which add fails
 * as closed.
 */
#include "datadb/held_metrics.hpp"

#include <algorithm>
#include <limits>

namespace brenvo_agent::datadb {

std::optional<IdRange> HeldMetrics::take_ids(std::size_t count, std::uint64_t stored_next) {
  std::lock_guard lock(mutex_);
  return take_ids_locked(count, stored_next);
}

std::optional<IdRange> HeldMetrics::take_ids_locked(std::size_t count, std::uint64_t stored_next) {
  // Starts at whichever is further on, the counter or the store's next id; with next_id_ 5,
  // stored_next 9 and count 3 this gives ids 9 to 11 and leaves next_id_ at 12.
  const auto first = std::max(next_id_, stored_next);
  if (count > std::numeric_limits<std::uint64_t>::max() - first) return std::nullopt;
  next_id_ = first + count;
  return IdRange{first, count};
}

std::expected<std::uint64_t, HoldRefused> HeldMetrics::add(std::size_t count, Families families) {
  std::lock_guard lock(mutex_);
  if (ended_) return std::unexpected(HoldRefused::closed);
  // A hold passes 0 as the store's next id, so it counts from the in-memory counter alone.
  auto ids = take_ids_locked(count, 0);
  if (!ids) return std::unexpected(HoldRefused::ids_exhausted);
  const auto number = next_hold_++;
  holds_.emplace(number, Held{*ids, std::move(families)});
  return number;
}

std::optional<HeldMetrics::Held> HeldMetrics::take(std::uint64_t hold) {
  std::lock_guard lock(mutex_);
  auto found = holds_.find(hold);
  if (found == holds_.end()) return std::nullopt;
  auto held = std::move(found->second);
  holds_.erase(found);
  return held;
}

std::vector<HeldMetrics::Held> HeldMetrics::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  std::vector<Held> kept;
  kept.reserve(holds_.size());
  for (auto& [number, held] : holds_) kept.push_back(std::move(held));
  holds_.clear();
  return kept;
}

}  // namespace brenvo_agent::datadb
