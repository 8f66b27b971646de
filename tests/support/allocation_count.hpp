#pragma once
// Counts what the current thread allocates with operator new while an object of
// this class lives. Only test binaries that link brenvo_allocation_count have it:
// that object library replaces the global operator new and delete.
#include <cstddef>

namespace brenvo_agent::test_support {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Bytes asked for so far on this thread.
  std::size_t bytes() const;
};

}  // namespace brenvo_agent::test_support
