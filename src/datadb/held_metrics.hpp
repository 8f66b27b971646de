#pragma once
// The metrics queue's side in memory: the next queue id, and the captures whose
// upload is out. A hold takes its queue ids when the capture is taken, so that it
// lands in the queue in capture order whenever its upload fails, yet nothing is
// written while the upload is out. An id taken and never written is just a gap.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/messages.hpp"

namespace brenvo_agent::datadb {

// Consecutive queue ids from `first` on.
struct IdRange {
  std::uint64_t first = 0;
  std::size_t count = 0;
};

enum class HoldRefused { closed, ids_exhausted };

class HeldMetrics {
 public:
  // Gives the held families as the queue keeps them; may run on another thread
  // than the one that took the hold.
  using Families = std::function<std::vector<brenvo::agent::v1::MetricFamily>()>;
  struct Held {
    IdRange ids;
    Families families;
  };

  // `next_id`: the next queue id as the store keeps it.
  explicit HeldMetrics(std::uint64_t next_id) : next_id_(next_id) {}

  // Takes `count` ids, from `stored_next` on when that is ahead of the ids taken
  // so far; nullopt when the ids run out (the largest id is never given).
  std::optional<IdRange> take_ids(std::size_t count, std::uint64_t stored_next);
  // Keeps `families` under `count` new ids; refused once `end` has run.
  std::expected<std::uint64_t, HoldRefused> add(std::size_t count, Families families);
  // Ends the hold and gives it; nullopt when it is no longer kept.
  std::optional<Held> take(std::uint64_t hold);
  // Every hold still kept, in the order taken, and no hold from now on.
  std::vector<Held> end();

 private:
  std::optional<IdRange> take_ids_locked(std::size_t count, std::uint64_t stored_next);

  std::mutex mutex_;
  std::uint64_t next_id_;
  std::uint64_t next_hold_ = 0;
  bool ended_ = false;
  std::map<std::uint64_t, Held> holds_;  // by number, in the order taken
};

}  // namespace brenvo_agent::datadb
