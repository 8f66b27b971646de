/*
 * Tests read_cpu_temperature against a fake sysfs tree in a temporary directory. It reads
 * thermal_zone0's temp file and divides the millidegree value by 1000. When the zone is missing or
 * unparsable it falls back to hwmon0's temp1_input, and reports the fallback's error when both
 * fail.
 */
#include "platform/cpu_temperature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_dir.hpp"

namespace brenvo_agent::platform {
namespace {

class CpuTemperatureTest : public testing::Test {
 protected:
  // Creates the parent directories first, so any sysfs-like path below the temp root can be laid
  // out.
  void write(const std::string& relative, const std::string& text) {
    const auto path = sys.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  static constexpr const char* kZone = "class/thermal/thermal_zone0/temp";
  static constexpr const char* kHwmon = "class/hwmon/hwmon0/temp1_input";
  test_support::TempDir sys;
};

TEST_F(CpuTemperatureTest, ReadsThermalZoneZeroInDegrees) {
  write(kZone, "48312\n");
  write(kHwmon, "99000\n");
  // The zone wins when both files parse: 48312 becomes 48.312, while the hwmon's 99000 is ignored.
  EXPECT_EQ(read_cpu_temperature(sys.path()).value(), 48.312f);
}

TEST_F(CpuTemperatureTest, FallsBackToTheFirstHardwareMonitor) {
  write(kHwmon, "  +51250.5 \n");
  EXPECT_EQ(read_cpu_temperature(sys.path()).value(), 51.2505f);
  write(kZone, "garbage\n");
  // An unparsable zone also falls back to hwmon, whose reader accepts surrounding spaces and a
  // plus sign.
  EXPECT_EQ(read_cpu_temperature(sys.path()).value(), 51.2505f);
}

TEST_F(CpuTemperatureTest, FailsWithTheFallbacksFailure) {
  EXPECT_EQ(read_cpu_temperature(sys.path()).error(), "No such file or directory (os error 2)");
  write(kHwmon, "12abc");
  EXPECT_EQ(read_cpu_temperature(sys.path()).error(),
            "invalid temperature \"12abc\" in " + (sys.path() / kHwmon).string());
  write(kHwmon, "");
  // An empty hwmon file is a failure too.
  EXPECT_FALSE(read_cpu_temperature(sys.path()));
}

TEST_F(CpuTemperatureTest, PassesNotANumberOnForTheCallerToJudge) {
  write(kZone, "nan\n");
  EXPECT_TRUE(std::isnan(read_cpu_temperature(sys.path()).value()));
}

}  // namespace
}  // namespace brenvo_agent::platform
