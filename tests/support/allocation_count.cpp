#include "support/allocation_count.hpp"

#include <cstdlib>
#include <new>

#include "support/failing_allocations.hpp"

namespace {

// Constant-initialised, so reading them needs no thread-local set-up and is safe
// in any allocation, also while a thread starts or ends.
thread_local bool t_counting = false;
thread_local std::size_t t_bytes = 0;

void* allocate(std::size_t size) noexcept {
  if (t_counting) t_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  brenvo_agent::test_support::detail::fail_if_large(size);
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with plain operator delete is replaced, so no block is
// ever freed by another allocator than the one that gave it (which a sanitizer
// would report). The aligned forms stay the library's, which pair among themselves.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace brenvo_agent::test_support {

AllocationCount::AllocationCount() {
  t_bytes = 0;
  t_counting = true;
}

AllocationCount::~AllocationCount() { t_counting = false; }

std::size_t AllocationCount::bytes() const { return t_bytes; }

}  // namespace brenvo_agent::test_support
