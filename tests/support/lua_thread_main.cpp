// The tests' main: runs every test on a thread started with the Lua stack, since Lua
// runs only on such threads, as in the agent. Signals stay blocked on the first
// thread, so the test thread receives them as the only thread did before.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/lua_thread.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  int result = 1;
  brenvo_agent::test_support::run_on_lua_thread([&] {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    result = RUN_ALL_TESTS();
  });
  return result;
}
