/*
 * Tests DefaultComputerSystemResolver against a temporary root with fake proc and devicetree trees
 * and a replaceable host-name function. It covers manufacturer and model parsing of the devicetree
 * model, host-name shortening, serial, memory and processor counts, the control-group CPU quota,
 * and the Reset action. The helper functions for memory totals and core counts are tested on
 * literal text.
 */
#include "redfish/default_computer_system_resolver.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::redfish {
namespace {

namespace fs = std::filesystem;

// Expected parse of one model text. nullopt in manufacturer or model_name means that field stays
// unset.
struct MachineCase {
  std::optional<std::string> model;  // none: no model file
  std::optional<std::string> manufacturer;
  std::optional<std::string> model_name;
};

class ResolverTest : public ::testing::Test {
 protected:
  // Every test starts with a meminfo that has MemTotal, because collect fails without one. The
  // host-name function reads the host member at call time, so a test can change host between
  // collections.
  ResolverTest() {
    paths.proc = root.path() / "proc";
    paths.devicetree = root.path() / "dt";
    fs::create_directories(paths.proc);
    fs::create_directories(paths.devicetree);
    std::ofstream(paths.proc / "meminfo") << "MemTotal:        3879996 kB\n";
    system.host_name = [this] { return std::expected<std::string, util::IoError>(host); };
  }
  // Constructed anew on each call from the current paths and system members.
  DefaultComputerSystemResolver resolver() const { return DefaultComputerSystemResolver(paths, system); }

  test_support::TempDir root;
  platform::Paths paths;
  platform::SystemInfo system;
  std::string host = "pi.local.lan";
};

TEST_F(ResolverTest, ModelFileGivesManufacturerAndModel) {
  using namespace std::string_literals;
  // Cases, in order: a NUL-terminated model splits into manufacturer and model. The 3 Model B Plus
  // text gives a manufacturer but no model. A byte that is never valid UTF-8 gives neither. No
  // file gives neither.
  const std::vector<MachineCase> cases = {
      {"Raspberry Pi 4 Model B Rev 1.4\0"s, "Raspberry Pi", "4B Rev 1.4"},
      {"Raspberry Pi 3 Model B Plus Rev 1.3\0"s, "Raspberry Pi", std::nullopt},
      {"NVIDIA Jetson Nano Developer Kit\0"s, "NVIDIA", "Jetson Nano"},
      {"Raspberry Pi 4 Model \xff"s, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes the previous case's model file so the no-file case really has none.
    fs::remove(paths.devicetree / "model");
    if (c.model) std::ofstream(paths.devicetree / "model") << *c.model;
    auto system = resolver().collect();
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->has_manufacturer() ? std::optional(system->manufacturer()) : std::nullopt, c.manufacturer);
    EXPECT_EQ(system->has_model() ? std::optional(system->model()) : std::nullopt, c.model_name);
  }
}

TEST_F(ResolverTest, HostSerialMemoryProcessorsAndAction) {
  using namespace std::string_literals;
  std::ofstream(paths.devicetree / "serial-number") << "10000000abcdef01\0"s;
  auto system = resolver().collect();
  ASSERT_TRUE(system.has_value());
  // pi.local.lan is cut at its first dot.
  EXPECT_EQ(system->host_name(), "pi");
  EXPECT_EQ(system->serial_number(), "10000000abcdef01");
  EXPECT_EQ(system->memory_summary().total_system_memory_gib(), 3u);  // 3.7 GiB rounds down
  EXPECT_FALSE(system->memory_summary().has_total_system_persistent_memory_gib());
  EXPECT_GE(system->processor_summary().count(), 1u);  // no core lines: never 0
  EXPECT_EQ(system->processor_summary().core_count(), allowed_cpu_count(paths));
  ASSERT_EQ(system->actions_size(), 1);
  EXPECT_EQ(system->actions(0).name(), "#ComputerSystem.Reset");
  EXPECT_EQ(system->actions(0).allowable_values(0), "GracefulRestart");
}

TEST_F(ResolverTest, HostNameForms) {
  // The name is cut at the first dot, so ".dot" leaves an empty but still-set name. A name that is
  // not valid UTF-8 leaves the field unset.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.b.c", "a"}, {"plain", "plain"}, {".dot", ""}, {"bad\xff", std::nullopt}};
  for (const auto& [name, expected] : cases) {
    host = name;
    auto system = resolver().collect();
    EXPECT_EQ(system->has_host_name() ? std::optional(system->host_name()) : std::nullopt, expected) << name;
  }
  // A failing lookup only leaves the host name unset and logs a warning, while collect still
  // succeeds.
  system.host_name = [] { return std::expected<std::string, util::IoError>(std::unexpect, util::IoError::from_errno(EIO)); };
  test_support::LogCapture logs;
  EXPECT_FALSE(resolver().collect()->has_host_name());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed looking up hostname: "));
}

TEST_F(ResolverTest, MissingMemoryTotalFailsTheResolution) {
  // A meminfo without MemTotal and a missing meminfo both fail the whole collection.
  std::ofstream(paths.proc / "meminfo", std::ios::trunc) << "MemFree: 1 kB\n";
  EXPECT_FALSE(resolver().collect().has_value());
  fs::remove(paths.proc / "meminfo");
  EXPECT_FALSE(resolver().collect().has_value());
}

// The cgroup line in proc/self/cgroup locates cpu.max under sys/fs/cgroup, and that file's quota
// and period bound the count.
TEST_F(ResolverTest, ControlGroupQuotaLowersTheLogicalCount) {
  paths.sys = root.path() / "sys";
  fs::create_directories(paths.proc / "self");
  fs::create_directories(paths.sys / "fs/cgroup/system.slice/agent.service");
  std::ofstream(paths.proc / "self/cgroup") << "0::/system.slice/agent.service\n";
  const auto cpu_max = paths.sys / "fs/cgroup/system.slice/agent.service/cpu.max";
  // "max" means no quota, so the count is logical_cpu_count. 50000 over 100000 is half a CPU and
  // still counts as 1. A quota of 1000 CPUs is capped at the logical count.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"max 100000\n", logical_cpu_count()},
      {"50000 100000\n", 1u},  // half a CPU still counts one
      {"100000 100000\n", 1u},
      {"100000000 100000\n", logical_cpu_count()},  // never above the affinity
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(cpu_max, std::ios::trunc) << text;
    EXPECT_EQ(allowed_cpu_count(paths), expected) << text;
    EXPECT_EQ(resolver().collect()->processor_summary().logical_processor_count(), expected) << text;
  }
}

TEST(MemTotal, WholeGibibytes) {
  // 4194304 kB is 4194304 * 1024 bytes, which is 4 GiB or 4 << 30.
  EXPECT_EQ(*mem_total_bytes("MemTotal:        4194304 kB\n"), 4ull << 30);
}

TEST(PhysicalCores, DistinctCoresOrLogicalCountWhenNoneListed) {
  const std::string x86 =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n";
  // Distinct physical id and core id pairs are counted. Here cores 0, 0 and 1 on package 0 give 2.
  // Text without core ids falls back to the logical count passed in.
  EXPECT_EQ(physical_core_count(x86, 3), 2u);
  EXPECT_EQ(physical_core_count("processor\t: 0\nBogoMIPS\t: 108.00\n", 4), 4u);
  // Empty text also falls back to the logical count.
  EXPECT_EQ(physical_core_count("", 1), 1u);
}

}  // namespace
}  // namespace brenvo_agent::redfish
