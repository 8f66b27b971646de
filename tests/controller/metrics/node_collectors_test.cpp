// Each node collector against fixture trees: good files, missing files and
// malformed ones (nothing written, earlier values kept).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "controller/metrics/node_cpu.hpp"
#include "controller/metrics/node_disk.hpp"
#include "controller/metrics/node_filesystem.hpp"
#include "controller/metrics/node_hwmon.hpp"
#include "controller/metrics/node_load.hpp"
#include "controller/metrics/node_memory.hpp"
#include "controller/metrics/node_network.hpp"
#include "controller/metrics/process.hpp"
#include "metrics/convert.hpp"
#include "node_fixture.hpp"
#include "proto/codec.hpp"
#include "support/jump_clock.hpp"
#include "support/log_capture.hpp"
#include "support/loop_bound.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_threads.hpp"

using namespace brenvo_agent;
using namespace brenvo_agent::controller::metrics;
using fixture::NodeMachine;
using Labels = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

namespace {

// Creates collector T on the machine's registry and sources. If create fails, it records a
// non-fatal failure and returns nullptr.
template <typename T>
std::shared_ptr<T> make(NodeMachine& machine) {
  auto made = T::create(machine.registry, machine.sources());
  EXPECT_TRUE(made.has_value());
  return made ? *made : nullptr;
}

// Four per-CPU lines named cpu0, cpu1, cpu4 and cpu7, with gaps in the kernel numbering, follow
// the aggregate line; the btime line gives the boot time that the Process test expects as the
// start time.
constexpr const char* kStat4 =
    "cpu  10 0 10 100 0 0 0 0 0 0\n"
    "cpu0 1 0 1 10 0 0 0 0 0 0\n"
    "cpu1 1 0 1 10 0 0 0 0 0 0\n"
    "cpu4 1 0 1 10 0 0 0 0 0 0\n"
    "cpu7 1 0 1 10 0 0 0 0 0 0\n"
    "intr 1 2 3\n"
    "btime 1700000000\n";

}  // namespace

// The share of a mode is its column's increase over the sum of every column's increase. In the
// second case the columns rise by 2, 1, 3 and 4, a total of 10, giving 0.2, 0.3 and 0.4; the
// second column only adds to the total. A column that falls (5 to 1) counts as 0 and adds nothing
// to the total, so idle 4 of 4 gives 1. No change at all gives zeros rather than a division by
// zero.
TEST(NodeCpu, SharesOfEachColumnsIncrease) {
  struct Case {
    const char* what;
    CpuTimes before, after;
    CpuShares expected;
  } cases[] = {
      {"nothing elapsed", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0, 0, 0}},
      {"user, system and idle of ten", {0, 0, 0, 0, 0, 0}, {2, 1, 3, 4, 0, 0}, {0.2f, 0.3f, 0.4f}},
      {"a column going down counts as 0", {5, 0, 0, 0, 0, 0}, {1, 0, 0, 4, 0, 0}, {0, 0, 1}},
      {"iowait and irq only add to the total", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 2, 1}, {0, 0, 0.25f}},
  };
  for (const auto& c : cases) {
    auto shares = cpu_shares(c.before, c.after);
    EXPECT_EQ(shares.user, c.expected.user) << c.what;
    EXPECT_EQ(shares.system, c.expected.system) << c.what;
    EXPECT_EQ(shares.idle, c.expected.idle) << c.what;
  }
}

// CPU labels come from each line's position, so cpu4 and cpu7 become "2" and "3". Series sort by
// CPU and then by mode name, which gives 12 for four CPUs.
TEST(NodeCpu, CpusAreNumberedByPositionWithThreeModes) {
  NodeMachine machine;
  machine.write("proc/stat", kStat4);
  auto cpu = make<NodeCpu>(machine);
  cpu->collect();
  Labels expected;
  for (const char* n : {"0", "1", "2", "3"}) {
    for (const char* mode : {"idle", "system", "user"}) expected.push_back({n, mode});
  }
  EXPECT_EQ(machine.series("node_cpu_seconds_total"), expected);
  EXPECT_EQ(machine.value("node_cpu_seconds_total", {"3", "user"}), 0.0);

  // A per-CPU line short of six numbers makes the file unusable: no fifth CPU appears.
  machine.write("proc/stat", std::string(kStat4) + "cpu8 1 2 3 4 5\n");
  cpu->collect();
  // A missing file also writes nothing, so the count below still reflects the first collection
  // only.
  machine.remove("proc/stat");
  cpu->collect();
  EXPECT_EQ(machine.series("node_cpu_seconds_total").size(), 12u);
}

TEST(NodeDisk, EveryDeviceInNameOrderAndBadFilesWriteNothing) {
  NodeMachine machine;
  machine.write("proc/diskstats",
                "   8       0 sda 11 12 13 14 15 16 17 18 19 20 21\n"
                " 179       0 mmcblk0 1 2 3 4 5 6 7 8 9 10 11\n"
                "   7       0 loop0 100 0 0 0 200 0 0 0 0 0 0\n");
  auto disk = make<NodeDisk>(machine);
  disk->collect();
  // Devices come out sorted by name, not in file order; every listed device gets series, including
  // the loop device.
  EXPECT_EQ(machine.series("node_disk_reads_completed_total"), (Labels{{"loop0"}, {"mmcblk0"}, {"sda"}}));
  // After the device name, the 1st, 2nd, 5th and 6th numbers feed the four families: 11, 12, 15
  // and 16 for sda.
  EXPECT_EQ(machine.value("node_disk_reads_completed_total", {"sda"}), 11);
  EXPECT_EQ(machine.value("node_disk_reads_merged_total", {"sda"}), 12);
  EXPECT_EQ(machine.value("node_disk_writes_completed_total", {"sda"}), 15);
  EXPECT_EQ(machine.value("node_disk_writes_merged_total", {"sda"}), 16);
  EXPECT_EQ(machine.value("node_disk_writes_completed_total", {"loop0"}), 200);

  // One field is not a number and the other line has only three numbers. Either one rejects the
  // whole file, so mmcblk0 keeps 1 although its own line carries 9.
  for (const char* bad : {"   8 0 sda x 12 13 14 15 16 17 18\n", "   8 0 sda 1 2 3\n"}) {
    machine.write("proc/diskstats", std::string(" 179 0 mmcblk0 9 9 9 9 9 9 9 9\n") + bad);
    disk->collect();
    EXPECT_EQ(machine.value("node_disk_reads_completed_total", {"mmcblk0"}), 1) << bad;
  }
  machine.remove("proc/diskstats");
  disk->collect();
  // With the file gone, sda keeps its last value of 11.
  EXPECT_EQ(machine.value("node_disk_reads_completed_total", {"sda"}), 11);
}

TEST(NodeFilesystem, MountFieldEscapesAreDecoded) {
  // A backslash followed by exactly three octal digits becomes that byte: \040 a space, \011 a
  // tab, \012 a newline, \134 a backslash. Anything else stays literal, including two digits at
  // the end, a digit 8 or 9, a trailing backslash, and \777, which would be 511 and does not fit a
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"/media/my\\040disk", "/media/my disk"}, {"a\\011b", "a\tb"},   {"a\\012b", "a\nb"},
      {"a\\134b", "a\\b"},                      {"plain", "plain"},     {"end\\04", "end\\04"},
      {"not\\89octal", "not\\89octal"},         {"trail\\", "trail\\"}, {"\\777", "\\777"},
  };
  for (const auto& [field, decoded] : cases) EXPECT_EQ(decode_mount_field(field), decoded) << field;
}

TEST(NodeFilesystem, StatvfsOfEachDecodedMountPoint) {
  NodeMachine machine;
  // Each entry gives a block size, total blocks and free blocks for one mount point; a mount with
  // no entry fails its statvfs.
  machine.kernel->filesystems = {
      {"/", {4096, 1000, 250}},
      {"/media/my disk", {512, 10, 5}},
      {"/media/caf\xe9", {1024, 8, 2}},
  };
  machine.write("proc/mounts",
                "/dev/mmcblk0p2 / ext4 rw,noatime 0 0\n"
                "proc /proc proc rw 0 0\n"
                "/dev/sda1 /media/my\\040disk vfat rw 0 0\n"
                "/dev/sdb1 /media/caf\xe9 ext4 rw 0 0\n");
  auto fs = make<NodeFilesystem>(machine);
  fs->collect();
  // statvfs is called for every mount in file order with escapes decoded, including /proc, which
  // fails because it has no entry.
  EXPECT_EQ(machine.kernel->statvfs_calls,
            (std::vector<std::string>{"/", "/proc", "/media/my disk", "/media/caf\xe9"}));
  // Bytes are blocks times block size: 250 × 4096 free and 1000 × 4096 total for the root, and 10
  // × 512 = 5120 for the vfat mount.
  EXPECT_EQ(machine.value("node_filesystem_free_bytes", {"/dev/mmcblk0p2", "ext4", "/"}), 250.0 * 4096);
  EXPECT_EQ(machine.value("node_filesystem_size_bytes", {"/dev/mmcblk0p2", "ext4", "/"}), 1000.0 * 4096);
  EXPECT_EQ(machine.value("node_filesystem_size_bytes", {"/dev/sda1", "vfat", "/media/my disk"}), 5120);
  EXPECT_FALSE(machine.value("node_filesystem_size_bytes", {"proc", "proc", "/proc"}));  // statvfs failed

  // The server receives valid UTF-8 for the mount point that is not.
  auto converted = brenvo_agent::metrics::convert_metric_families(machine.registry.gather());
  for (const auto& family : converted) {
    // Each converted family must survive encoding and decoding as the wire type, which rejects
    // string fields that are not UTF-8.
    EXPECT_TRUE(proto::decode_as<brenvo::agent::v1::MetricFamily>(proto::encode(family))) << family.name();
  }

  // A line short of its type makes the file unusable.
  machine.kernel->filesystems["/"] = {4096, 1, 1};
  machine.write("proc/mounts", "/dev/mmcblk0p2 / ext4 rw 0 0\nbroken /x\n");
  fs->collect();
  EXPECT_EQ(machine.value("node_filesystem_free_bytes", {"/dev/mmcblk0p2", "ext4", "/"}), 250.0 * 4096);
}

// A mount that does not answer (a frozen FUSE or a hung NFS mount) costs one
// collection the bound of 5 s, as node_exporter allows it; the mounts before it
// are read in that collection, those after it in the next.
// While that call stays stuck the mount is skipped at once; once it returns, the
// mount is asked again.
TEST(NodeFilesystem, AMountThatDoesNotAnswerIsSkippedUntilItsCallReturns) {
  NodeMachine machine;
  machine.write("proc/mounts", "/dev/a / ext4 rw 0 0\nfuse /hung fuse rw 0 0\n/dev/b /data ext4 rw 0 0\n");
  machine.kernel->filesystems = {{"/", {1024, 10, 5}}, {"/hung", {1024, 20, 5}}, {"/data", {1024, 30, 5}}};
  auto& clock = test_support::lasting_manual_clock();
  auto sources = machine.sources();
  sources.clock = &clock;
  auto fs = NodeFilesystem::create(machine.registry, sources);
  ASSERT_TRUE(fs);
  std::future<void> first, second;
  // Declared after the futures so it is destroyed first: the hung call is released before the
  // std::async futures block in their destructors, even when an ASSERT returns early.
  fixture::ReleaseOnExit release{machine.kernel};
  machine.kernel->hang("/hung");

  // collect() blocks on the hung mount, so it runs on its own thread while this one drives the
  // manual clock.
  first = std::async(std::launch::async, [&] { (*fs)->collect(); });
  ASSERT_TRUE(machine.kernel->wait_for_calls("/hung", 1));
  // Time must not be advanced until the collection sleeps on the clock, or the advance would pass
  // before its deadline begins.
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "the collection waits for the mount without a bound";
  clock.advance(4999ms);
  // At 4999 ms out of 5000 the collection must still be waiting; 100 ms of real time gives it the
  // chance to end early if it were going to.
  EXPECT_NE(first.wait_for(100ms), std::future_status::ready) << "the wait ended before its bound";
  clock.advance(1ms);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  // The mounts after the hung one are not reached in that collection.
  EXPECT_EQ(machine.series("node_filesystem_size_bytes"), (Labels{{"/dev/a", "ext4", "/"}}));
  // The wait stops the walk through the file, so /data, listed after /hung, is not asked in that
  // collection.
  EXPECT_EQ(machine.kernel->calls_of("/data"), 0u);

  second = std::async(std::launch::async, [&] { (*fs)->collect(); });
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "a stuck mount was waited for again";
  // Because the first call is still stuck, the second collection skips /hung without a new call
  // and goes on to /data.
  EXPECT_EQ(machine.kernel->calls_of("/hung"), 1u);
  EXPECT_EQ(machine.kernel->calls_of("/data"), 1u);
  const Labels answered{{"/dev/a", "ext4", "/"}, {"/dev/b", "ext4", "/data"}};
  EXPECT_EQ(machine.series("node_filesystem_size_bytes"), answered);
  EXPECT_EQ(machine.value("node_filesystem_size_bytes", {"/dev/b", "ext4", "/data"}), 30 * 1024);

  machine.kernel->release_all();
  // Keeps collecting, for at most 60000 rounds or 60 s, until the released call has returned and a
  // later collection has asked /hung a second time.
  for (test_support::LoopBound bound(60000, 60s); bound.next() && machine.kernel->calls_of("/hung") < 2;) {
    (*fs)->collect();
    std::this_thread::sleep_for(1ms);
  }
  // Once asked again, the formerly hung mount reports 20 blocks × 1024 bytes.
  EXPECT_EQ(machine.value("node_filesystem_size_bytes", {"fuse", "fuse", "/hung"}), 20 * 1024);
}

// The mounts skipped because they did not answer by the deadline are named in
// one warning of that collection; while the call stays stuck the mount is
// skipped at once without another.
TEST(NodeFilesystem, MountsSkippedAtTheDeadlineAreNamedInOneWarning) {
  test_support::LogCapture capture;
  NodeMachine machine;
  machine.write("proc/mounts", "/dev/a / ext4 rw 0 0\nfuse /hung fuse rw 0 0\n");
  machine.kernel->filesystems = {{"/", {1024, 10, 5}}, {"/hung", {1024, 20, 5}}};
  auto& clock = test_support::lasting_manual_clock();
  auto sources = machine.sources();
  sources.clock = &clock;
  auto fs = NodeFilesystem::create(machine.registry, sources);
  ASSERT_TRUE(fs);
  fixture::ReleaseOnExit release{machine.kernel};
  machine.kernel->hang("/hung");

  auto first = std::async(std::launch::async, [&] { (*fs)->collect(); });
  ASSERT_TRUE(machine.kernel->wait_for_calls("/hung", 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A single step of the full 5000 ms reaches the deadline.
  clock.advance(5000ms);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  const std::vector<std::string> expected{"Skipped the usage of 1 mounts that did not answer within 5000ms: /hung"};
  EXPECT_EQ(capture.messages(log::Level::Warn), expected);

  (*fs)->collect();
  EXPECT_EQ(capture.messages(log::Level::Warn), expected);
  EXPECT_EQ(machine.kernel->calls_of("/hung"), 1u);
}

// A statvfs call that no worker takes up within the bound (the worker thread was
// started but does not get to run) is never made: the collection drops that
// mount and the ones after it, and says so once.
TEST(NodeFilesystem, MountsNotAskedInTimeAreDroppedWithOneLinePerCollection) {
  test_support::LogCapture capture;
  NodeMachine machine;
  machine.write("proc/mounts", "/dev/a / ext4 rw 0 0\n/dev/b /data ext4 rw 0 0\n/dev/c /more ext4 rw 0 0\n");
  machine.kernel->filesystems = {{"/", {1024, 10, 5}}, {"/data", {1024, 30, 5}}, {"/more", {1024, 40, 5}}};
  // The worker threads are recorded but never run, so no statvfs is ever made, and every mount,
  // from the first on, misses the deadline.
  test_support::JumpClock clock;
  test_support::RecordingThreads idle;
  auto sources = machine.sources();
  sources.clock = &clock;
  sources.threads = &idle;
  auto fs = NodeFilesystem::create(machine.registry, sources);
  ASSERT_TRUE(fs);
  const std::string line = "Skipped the usage of 3 mounts that did not answer within 5000ms: /, /data, /more";
  for (size_t collection = 1; collection <= 2; ++collection) {
    (*fs)->collect();
    const auto warnings = capture.messages(log::Level::Warn);
    // The same line appears once per collection: one copy after the first collection and two after
    // the second.
    EXPECT_EQ(static_cast<size_t>(std::count(warnings.begin(), warnings.end(), line)), collection);
  }
  EXPECT_TRUE(machine.kernel->statvfs_calls.empty());
  EXPECT_TRUE(machine.series("node_filesystem_size_bytes").empty());
}

TEST(NodeHwmon, ThermalZoneThenHwmonParsedAsFloat) {
  struct Case {
    const char* what;
    std::optional<std::string> zone, hwmon;
    std::optional<double> expected;  // nothing: the earlier value 1.5 stays
  } cases[] = {
      {"zone", "48312\n", std::nullopt, static_cast<double>(48312.0f / 1000.0f)},
      {"hwmon when the zone is missing", std::nullopt, "  51000 \n", 51.0},
      {"negative", "-5000\n", "1", -5.0},
      {"zone not a number: no fallback", "hot\n", "40000\n", std::nullopt},
      {"empty zone", "", "40000\n", std::nullopt},
      {"neither file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    NodeMachine machine;
    auto hwmon = make<NodeHwmon>(machine);
    // Each case first stores 1.5 from "1500" and then removes the file, so a case that writes
    // nothing shows 1.5.
    machine.write("sys/class/thermal/thermal_zone0/temp", "1500");
    hwmon->collect();
    machine.remove("sys/class/thermal/thermal_zone0/temp");
    if (c.zone) machine.write("sys/class/thermal/thermal_zone0/temp", *c.zone);
    if (c.hwmon) machine.write("sys/class/hwmon/hwmon0/temp1_input", *c.hwmon);
    hwmon->collect();
    EXPECT_EQ(machine.value("node_hwmon_temp_celsius"), c.expected.value_or(1.5)) << c.what;
  }
}

TEST(NodeLoad, ThreeAveragesOrNothing) {
  NodeMachine machine;
  auto load = make<NodeLoad>(machine);
  machine.kernel->load_averages = std::array<double, 3>{0.52, 1.5, 2.25};
  load->collect();
  // With no averages available, the second collection writes nothing and the first values stay.
  machine.kernel->load_averages.reset();
  load->collect();
  EXPECT_EQ(machine.value("node_load1"), 0.52);
  EXPECT_EQ(machine.value("node_load5"), 1.5);
  EXPECT_EQ(machine.value("node_load15"), 2.25);
}

TEST(NodeMemory, MeminfoFormulaWithUnitlessLines) {
  NodeMachine machine;
  // These counters are ignored while the file parses, so the 7s never show up in the results.
  machine.kernel->system_counters = platform::SystemCounters{0, 7, 7, 7, 7, 1};
  machine.write("proc/meminfo",
                "MemTotal:           1000 kB\n"
                "MemFree:             100 kB\n"
                "MemAvailable:        500 kB\n"
                "Buffers:              20 kB\n"
                "Cached:              300 kB\n"
                "Shmem:                50 kB\n"
                "SReclaimable:         30 kB\n"
                "HugePages_Total:       0\n"
                "HugePages_Free:        0\n"
                "Hugepagesize:       2048 kB\n");
  auto memory = make<NodeMemory>(machine);
  memory->collect();
  EXPECT_EQ(machine.value("node_memory_MemTotal_bytes"), 1000.0 * 1024);
  // Free is MemFree + Buffers + Cached + SReclaimable − Shmem = 100 + 20 + 300 + 30 − 50 = 400 kB.
  // Available is MemTotal minus that: 1000 − 400 = 600 kB. Both are scaled by 1024, and the
  // unitless HugePages lines do not reject the file.
  EXPECT_EQ(machine.value("node_memory_MemFree_bytes"), 400.0 * 1024);
  EXPECT_EQ(machine.value("node_memory_MemAvailable_bytes"), 600.0 * 1024);
}

TEST(NodeMemory, SysinfoWhenTheFileFailsAndNothingWhenBothFail) {
  struct Case {
    const char* what;
    std::optional<std::string> meminfo;
    std::optional<platform::SystemCounters> counters;
    std::optional<std::array<double, 3>> expected;  // total, free, available
  } cases[] = {
      {"missing file", std::nullopt, platform::SystemCounters{0, 1000, 100, 50, 20, 4},
       std::array<double, 3>{4000, 280, 3720}},
      {"malformed line", "MemTotal: lots kB\n", platform::SystemCounters{0, 10, 1, 0, 0, 1},
       std::array<double, 3>{10, 1, 9}},
      {"unknown unit", "MemTotal: 5 MB\n", platform::SystemCounters{0, 10, 1, 0, 0, 1},
       std::array<double, 3>{10, 1, 9}},
      {"empty file", "", platform::SystemCounters{0, 10, 1, 0, 0, 1}, std::array<double, 3>{10, 1, 9}},
      {"shared above the rest", "MemTotal: 10 kB\nMemFree: 1 kB\nShmem: 5 kB\n", std::nullopt,
       std::array<double, 3>{10240, 0, 10240}},
      {"neither source", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    NodeMachine machine;
    auto memory = make<NodeMemory>(machine);
    // Seeds MemTotal at 2 kB, so the case with neither source shows the kept values 2048, 0 and
    // 2048.
    machine.write("proc/meminfo", "MemTotal: 2 kB\n");
    memory->collect();
    machine.remove("proc/meminfo");
    if (c.meminfo) machine.write("proc/meminfo", *c.meminfo);
    machine.kernel->system_counters = c.counters;
    memory->collect();
    const auto expected = c.expected.value_or(std::array<double, 3>{2048, 0, 2048});
    EXPECT_EQ(machine.value("node_memory_MemTotal_bytes"), expected[0]) << c.what;
    EXPECT_EQ(machine.value("node_memory_MemFree_bytes"), expected[1]) << c.what;
    EXPECT_EQ(machine.value("node_memory_MemAvailable_bytes"), expected[2]) << c.what;
  }
}

TEST(NodeNetwork, EveryListedInterfaceWithAllSixFiles) {
  NodeMachine machine;
  const char* files[] = {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "rx_errors", "tx_errors"};
  const char* families[] = {"node_network_receive_bytes_total",   "node_network_transmit_bytes_total",
                            "node_network_receive_packets_total", "node_network_transmit_packets_total",
                            "node_network_receive_errs_total",    "node_network_transmit_errs_total"};
  for (const char* name : {"lo", "eth0", "wlan0", "usb0", "can0"}) {
    for (size_t i = 0; i < 6; ++i) {
      machine.write(std::string("sys/class/net/") + name + "/statistics/" + files[i], std::to_string(10 + i) + "\n");
    }
  }
  machine.remove("sys/class/net/wlan0/statistics/tx_errors");
  machine.write("sys/class/net/usb0/statistics/rx_packets", "many\n");
  // can0 has no address, so getifaddrs may list it once without one; repeats are one interface.
  machine.kernel->interface_names = std::vector<std::string>{"lo", "eth0", "lo", "wlan0", "usb0", "can0", "eth0"};
  auto network = make<NodeNetwork>(machine);
  network->collect();
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(machine.series(families[i]), (Labels{{"can0"}, {"eth0"}, {"lo"}})) << families[i];
    // Interface file i holds 10 + i, so eth0's value in the i-th family is 10 + i.
    EXPECT_EQ(machine.value(families[i], {"eth0"}), 10.0 + i) << families[i];
  }
  // When the interface list cannot be had, collection writes nothing, so eth0 keeps 10 although
  // its file now says 99.
  machine.kernel->interface_names.reset();
  machine.write("sys/class/net/eth0/statistics/rx_bytes", "99\n");
  network->collect();
  EXPECT_EQ(machine.value("node_network_receive_bytes_total", {"eth0"}), 10);
}

TEST(Process, UptimeAndBootTime) {
  NodeMachine machine;
  auto process = make<Process>(machine);
  machine.write("proc/stat", kStat4);
  machine.kernel->system_counters = platform::SystemCounters{12345, 0, 0, 0, 0, 1};
  process->collect();
  // The first counter field becomes process_cpu_seconds_total, and the btime line of the stat file
  // gives the start time.
  EXPECT_EQ(machine.value("process_cpu_seconds_total"), 12345);
  EXPECT_EQ(machine.value("process_start_time_seconds"), 1700000000);

  // "btimes" is not the btime key, so the start time keeps 1700000000.
  machine.write("proc/stat", "cpu 1 2 3 4 5 6\nbtimes 5\n");
  machine.kernel->system_counters.reset();
  process->collect();
  // Unlike the other collectors, a missing counter source writes 0 here rather than keeping 12345.
  EXPECT_EQ(machine.value("process_cpu_seconds_total"), 0);
  EXPECT_EQ(machine.value("process_start_time_seconds"), 1700000000);
}

// Real /proc/mounts and /proc/stat often exceed a page; every line counts.
TEST(NodeFilesystem, FilesLongerThanOneReadAreReadWhole) {
  NodeMachine machine;
  std::string mounts;
  for (int i = 0; i < 400; ++i) {
    const std::string point = "/srv/volume-" + std::to_string(i);
    mounts += "/dev/loop" + std::to_string(i) + " " + point + " ext4 rw,relatime 0 0\n";
    machine.kernel->filesystems[point] = {1024, static_cast<std::uint64_t>(i + 1), 0};
  }
  // 400 lines take more than three 4096-byte pages, so a reader that stopped after one read would
  // lose most of the mounts.
  ASSERT_GT(mounts.size(), 3u * 4096);
  machine.write("proc/mounts", mounts);
  auto fs = make<NodeFilesystem>(machine);
  fs->collect();
  EXPECT_EQ(machine.series("node_filesystem_size_bytes").size(), 400u);
  // The last line counts: mount 399 has 400 blocks of 1024 bytes.
  EXPECT_EQ(machine.value("node_filesystem_size_bytes", {"/dev/loop399", "ext4", "/srv/volume-399"}), 400.0 * 1024);
}
