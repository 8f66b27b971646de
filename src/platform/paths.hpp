#pragma once
// The fixed places of the system the agent reads and writes. The agent uses the
// defaults; tests point each one into a temporary tree.
#include <filesystem>

namespace brenvo_agent::platform {

struct Paths {
  std::filesystem::path download_dir = "/var/lib/brenvo/files";
  std::filesystem::path unit_dir = "/lib/systemd/system";
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path devicetree = "/sys/firmware/devicetree/base";
  // Device nodes: i2c-N, gpio0, serial0.
  std::filesystem::path dev = "/dev";
};

}  // namespace brenvo_agent::platform
