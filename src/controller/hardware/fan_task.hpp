#pragma once
// A fan loop as a task of its own: run_fan_tick every period, the first tick at
// once, with one FanLoopState kept for the task's whole life and the CPU
// temperature read under the machine's /sys root.
#include <chrono>
#include <filesystem>
#include <memory>

#include "configdb/config_db.hpp"
#include "controller/hardware/fan_control.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::hardware {

struct FanTaskEnv {
  std::filesystem::path sys;
  std::chrono::milliseconds period;
  runtime::Clock& clock;
  runtime::ThreadFactory& threads;
  runtime::ThreadOptions thread = {};  // kLuaTask for a loop whose driver runs Lua
};

// Spawns the loop's task, logging under the loop's target.
void spawn_fan_loop(FanLoop loop, std::shared_ptr<configdb::ConfigDb> config_db, const FanTaskEnv& env);

}  // namespace brenvo_agent::controller::hardware
