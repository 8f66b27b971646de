#pragma once
// Makes large allocations fail, as on a machine out of memory: while an object of
// this class lives, every throwing operator new of more than `bytes`, on any
// thread, waits until the test releases it and then throws std::bad_alloc. Only
// test binaries that link brenvo_allocation_count have it: that object library
// replaces the global operator new.
#include <chrono>
#include <cstddef>

namespace brenvo_agent::test_support {

class FailingAllocations {
 public:
  // The first `spared` large allocations succeed.
  explicit FailingAllocations(std::size_t bytes, std::size_t spared = 0);
  // Releases what is held; later allocations of any size succeed.
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Waits (bounded) until `count` large allocations in all have been asked for.
  bool wait_for_held(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Lets the held allocations fail, and every later one fail at once.
  void release();
};

namespace detail {
// Called by the replaced operator new before it allocates `size` bytes.
void fail_if_large(std::size_t size);
}  // namespace detail

}  // namespace brenvo_agent::test_support
