#pragma once
// Lua statements that never end by themselves, each in another way of going on: a
// table for tests of what stops a running script.
#include <gtest/gtest.h>

#include <string>

namespace brenvo_agent::test_support {

struct Endless {
  const char* name;
  const char* body;  // statements, as the body of a function
};

inline constexpr Endless kEndlessScripts[] = {
    {"EmptyLoop", "while true do end"},
    {"AllocatingLoop", "local t while true do t = {1, 2, {3}} end"},
    {"TailRecursion", "local function f(n) return f(n + 1) end return f(0)"},
    {"RecursionThroughPcall", "local function f() while true do pcall(f) end end f()"},
    {"Sleep", "require('socket').sleep(3600)"},
    {"PcallThatCatchesTheStop", "while true do pcall(function() while true do end end) end"},
    {"PcallAroundASleep", "local s = require('socket') while true do pcall(s.sleep, 3600) end"},
};

inline std::string endless_name(const testing::TestParamInfo<Endless>& info) { return info.param.name; }

}  // namespace brenvo_agent::test_support
