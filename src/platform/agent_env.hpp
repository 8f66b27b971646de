#pragma once
// Everything the agent takes from its surroundings, built once by main and handed
// to every part that needs it: settings source, fixed paths, periods, clock,
// thread factory, child processes, power control and what the machine tells
// about itself. Nothing below main reads
// a global, an environment variable or a fixed path of its own; tests build an
// environment of their own instead.
#include <chrono>
#include <memory>

#include "platform/device_io.hpp"
#include "platform/kernel_stats.hpp"
#include "platform/paths.hpp"
#include "platform/power.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"
#include "settings/settings.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::platform {

struct Periods {
  std::chrono::milliseconds key_poll{5000};           // re-reading settings while no API key is set
  std::chrono::milliseconds reconcile{5000};          // actions, downloads, clean-up, bundles, packages, services
  std::chrono::milliseconds metrics_upload{15000};
  std::chrono::milliseconds fast_loop{1000};          // capture scheduler, fans, identify LED
  std::chrono::milliseconds metrics_toggle{5000};     // hardware metrics collection switched by the configuration
  std::chrono::milliseconds tunnel_reopen{15000};
  std::chrono::milliseconds before_power_change{250};  // after logging, before reboot or power-off
  std::chrono::milliseconds data_db_flush{1000};
  std::chrono::milliseconds steady_state_check{1000};  // main's look at the shutdown flag
  // The longest a unary call of the API may take, so a server that takes a call
  // and goes silent cannot hold the agent; the file download has its own bound.
  std::chrono::milliseconds api_call{60000};
  // A file download may take this long before its first byte, plus
  // `download_per_mib` for each MiB the file has (8 KiB/s, a slow cellular link).
  std::chrono::milliseconds download_silence{60000};
  std::chrono::milliseconds download_per_mib{128000};
};

struct AgentEnv {
  settings::SettingsSource settings;
  Paths paths;
  Periods periods;
  runtime::Clock* clock = &runtime::system_clock();
  runtime::ThreadFactory* threads = &runtime::system_threads();
  SystemInfo system = SystemInfo::real();
  KernelStats kernel = KernelStats::real();
  ProcessRunner* runner = &system_runner();
  // Puts downloads, copies and unpacked files on disk before they count as placed.
  util::Syncs syncs;
  Power* power = &system_power();
  // The calls that reach GPIO chips and I2C buses: the HAT and chassis drivers,
  // Lua scripts and the tunnel's scans.
  std::shared_ptr<DeviceIo> devices = std::make_shared<LinuxDeviceIo>();

  // The running machine with the documented defaults.
  static AgentEnv production();
};

}  // namespace brenvo_agent::platform
