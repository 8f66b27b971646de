// A thread's entry, up to the guard that catches what its body throws, asks for no
// memory: on a machine out of memory a thread the factory starts ends alone, never
// the process through std::terminate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "runtime/threads.hpp"

namespace {

// While set, every allocation on a thread other than the one that set it fails.
std::atomic<bool> g_fail_elsewhere{false};
std::thread::id g_owner;

void* allocate(std::size_t size) {
  if (g_fail_elsewhere.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_owner) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brenvo_agent {
namespace {

// Exit codes: 0 both threads ended alone; 2 a thread could not be started; 3 the
// body that returns never ran.
TEST(ThreadEntry, NothingToAllocateEndsOnlyTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& threads = runtime::system_threads();
        std::atomic<bool> ran{false};
        g_owner = std::this_thread::get_id();
        g_fail_elsewhere = true;
        auto returns = threads.start([&](std::stop_token) { ran = true; });
        auto throws = threads.start([](std::stop_token) { throw std::runtime_error("no room"); });
        if (!returns || !throws) std::_Exit(2);
        returns->join();
        throws->join();
        g_fail_elsewhere = false;
        std::_Exit(ran ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenvo_agent
