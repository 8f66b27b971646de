#pragma once
// Lua statements that never end by themselves, each in another way of going on: a
// table for tests of what stops a running script. Each calls entered(), a function
// the test gives it, once it goes on where the stop must reach it. Some go on where
// LuaJIT turns its hooks off (a finalizer, the error handler of an error its hook
// raised): there they loop for a minute at most, far past any stop bound, so that a
// test whose stop does not reach them fails instead of hanging.
#include <gtest/gtest.h>

#include <string>

#include "support/lua_script.hpp"

namespace brenvo_agent::test_support {

struct Endless {
  const char* name;
  std::string body;  // statements, as the body of a function
};

inline const Endless kEndlessScripts[] = {
    {"EmptyLoop", "entered() while true do end"},
    {"AllocatingLoop", "entered() local t while true do t = {1, 2, {3}} end"},
    {"TailRecursion", "entered() local function f(n) return f(n + 1) end return f(0)"},
    {"RecursionThroughPcall", "entered() local function f() while true do pcall(f) end end f()"},
    {"Sleep", "entered() require('socket').sleep(3600)"},
    {"PcallThatCatchesTheStop", "entered() while true do pcall(function() while true do end end) end"},
    {"PcallAroundASleep", "entered() local s = require('socket') while true do pcall(s.sleep, 3600) end"},
    {"LoopingFinalizer",
     "do local p = newproxy(true) getmetatable(p).__gc = function() entered() "
     "local t = os.time() + 60 while os.time() < t do end end end collectgarbage()"},
    {"FinalizerThatCatchesTheStop",
     "do local p = newproxy(true) getmetatable(p).__gc = function() entered() local t = os.time() + 60 "
     "while os.time() < t do pcall(function() while os.time() < t do end end) end end end collectgarbage()"},
    // A __gc set on the real metatable, had the stand-in newproxy gives let it through.
    {"FinalizerOnTheRealMetatable",
     "do local p = newproxy(true) getmetatable(p).__metatable = nil getmetatable(p).__gc = function() entered() "
     "local t = os.time() + 60 while os.time() < t do end end end collectgarbage()"},
    // load and loadstring catch what their reader raises in a protected call from C;
    // the hooks stay on.
    {"LoadWhoseReaderIsStopped",
     "local t = os.time() + 60 while os.time() < t do load(function() entered() while true do end end) end"},
    {"LoadstringWhoseReaderIsStopped",
     "local t = os.time() + 60 while os.time() < t do loadstring(function() entered() while true do end end) end"},
    // The handler of a C stack overflow met deep down, then a loop.
    {"LoopingHandlerOfACStackOverflow",
     std::string(kNearTheCStackEnd) +
         "near_end(coroutine.wrap(function() xpcall(deep, function(e) entered() local t = os.time() + 60 "
         "while os.time() < t do end return e end) end)) entered() while true do end"},
};

inline std::string endless_name(const testing::TestParamInfo<Endless>& info) { return info.param.name; }

}  // namespace brenvo_agent::test_support
