/*
 * Holds and then fails large allocations for tests. A FailingAllocations object sets a size limit
 * and a count of spared allocations, and the replaced operator new calls fail_if_large() on every
 * throwing allocation. An allocation over the limit blocks on a shared condition variable until
 * release() or the destructor sets g_released, and then throws. wait_for_held() lets a test wait
 * until the expected number of allocations are blocked.
 */
#include "support/failing_allocations.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>

namespace brenvo_agent::test_support {
namespace {

// Neither the mutex nor the condition variable allocates, so they are safe to use
// inside operator new.
std::atomic<std::size_t> g_limit{std::numeric_limits<std::size_t>::max()};
// Guards g_held, g_spared and g_released and the waits on them.
std::mutex g_mutex;
std::condition_variable g_changed;
// Counts the allocations held since construction. It is never decreased.
std::size_t g_held = 0;
std::size_t g_spared = 0;
bool g_released = false;

}  // namespace

// The limit is set last, so an allocation that sees the new limit finds held, spared and released
// already reset.
FailingAllocations::FailingAllocations(std::size_t bytes, std::size_t spared) {
  std::lock_guard lock(g_mutex);
  g_held = 0;
  g_spared = spared;
  g_released = false;
  g_limit = bytes;
}

FailingAllocations::~FailingAllocations() {
  std::lock_guard lock(g_mutex);
  g_limit = std::numeric_limits<std::size_t>::max();
  g_released = true;
  g_changed.notify_all();
}

bool FailingAllocations::wait_for_held(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, bound, [&] { return g_held >= count; });
}

void FailingAllocations::release() {
  std::lock_guard lock(g_mutex);
  g_released = true;
  g_changed.notify_all();
}

namespace detail {

// The lock-free fast path lets every small allocation pass without touching the mutex.
void fail_if_large(std::size_t size) {
  if (size <= g_limit.load(std::memory_order_relaxed)) return;
  {
    std::unique_lock lock(g_mutex);
    if (size <= g_limit.load()) return;  // the object went meanwhile
    if (g_spared > 0) {
      --g_spared;
      return;
    }
    // Wakes wait_for_held(), then blocks until released. The throw comes after the lock is
    // dropped.
    ++g_held;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_released; });
  }
  throw std::bad_alloc();
}

}  // namespace detail
}  // namespace brenvo_agent::test_support
