// What one capture costs when the server takes its upload, as the agent's capture
// task makes it on this machine's /proc and /sys (collect, gather, convert,
// StoreMetrics to a test server on loopback, with the data database open in a
// temporary directory): per capture, the syncs (fdatasync, fsync, msync) and the
// bytes written to files by the capturing thread, the bytes the whole process
// sent to storage as the kernel counts them (write_bytes of /proc/self/io: whole
// pages, 0 on a file system in memory), and CPU time, the capturing thread's and
// the whole process's (the in-process server's and the library's threads included).
//
// The syncs and writes are counted by wrapping the C library's calls in this
// program, for the capturing thread only: the data database's flush thread syncs
// once a second whatever the captures do. This file and capture_rig.hpp use
// nothing but the capture and the stores' open, so the two build at an earlier commit to set one
// way of uploading against another. Prints medians of a few rounds.
// Run: build/bench/capture_cost_bench [captures per round]
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "api/channel.hpp"
#include "api/test_settings.hpp"
#include "configdb/config_db.hpp"
#include "controller/metrics/capture.hpp"
#include "controller/metrics/metrics_controller.hpp"
#include "datadb/data_db.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "capture_rig.hpp"

namespace {

thread_local bool t_counting = false;  // set on the capturing thread while it counts
std::atomic<long> g_syncs{0};
std::atomic<long> g_bytes{0};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void count_written(int fd, ssize_t written) {
  if (t_counting && written > 0 && regular_file(fd)) g_bytes += written;
}

}  // namespace

// The wrappers: the store's library calls these in place of the C library's.
extern "C" {
int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  if (t_counting) ++g_syncs;
  return next(fd);
}
int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (t_counting) ++g_syncs;
  return next(fd);
}
int msync(void* address, size_t length, int flags) {
  static const auto next = real<int (*)(void*, size_t, int)>("msync");
  if (t_counting) ++g_syncs;
  return next(address, length, flags);
}
ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = next(fd, buffer, count);
  count_written(fd, written);
  return written;
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t written = next(fd, buffer, count, offset);
  count_written(fd, written);
  return written;
}
ssize_t writev(int fd, const struct iovec* vector, int count) {
  static const auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const ssize_t written = next(fd, vector, count);
  count_written(fd, written);
  return written;
}
}

namespace {

using namespace brenvo_agent;

double cpu_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The bytes this process caused to be sent to storage so far.
double storage_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}


constexpr int kRounds = 7;

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::atoi(argv[1]) : 200;
  if (per_round <= 0) {
    std::fprintf(stderr, "usage: %s [captures per round]\n", argv[0]);
    return 2;
  }
  bench::CaptureRig rig;
  for (int i = 0; i < 3; ++i) rig.capture();  // the series, the connection, the store's first pages
  std::vector<double> syncs, bytes, storage, thread_cpu, process_cpu;
  for (int round = 0; round < kRounds; ++round) {
    const long syncs_before = g_syncs.load();
    const long bytes_before = g_bytes.load();
    const double storage_before = storage_bytes();
    const double thread_before = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    const double process_before = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    t_counting = true;
    for (int i = 0; i < per_round; ++i) rig.capture();
    t_counting = false;
    const double n = per_round;
    thread_cpu.push_back((cpu_ns(CLOCK_THREAD_CPUTIME_ID) - thread_before) / n / 1e3);
    process_cpu.push_back((cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_before) / n / 1e3);
    syncs.push_back(static_cast<double>(g_syncs.load() - syncs_before) / n);
    bytes.push_back(static_cast<double>(g_bytes.load() - bytes_before) / n);
    storage.push_back((storage_bytes() - storage_before) / n);
  }
  const size_t captures = 3 + static_cast<size_t>(kRounds) * static_cast<size_t>(per_round);
  if (rig.uploads() != captures || rig.queued() != 0) {
    std::printf("an upload failed (%zu of %zu uploaded, %zu families queued); no figures\n", rig.uploads(), captures,
                rig.queued());
    return 1;
  }
  std::printf("%d rounds of %d captures, each uploaded; per capture, median of the rounds:\n", kRounds, per_round);
  std::printf("  syncs on the capturing thread:         %.2f\n", median(syncs));
  std::printf("  bytes written to files by it:          %.0f\n", median(bytes));
  std::printf("  bytes sent to storage by the process:  %.0f\n", median(storage));
  std::printf("  CPU time of the capturing thread:      %.1f us\n", median(thread_cpu));
  std::printf("  CPU time of the whole process:         %.1f us\n", median(process_cpu));
  std::printf("  (thread CPU per round, us:");
  for (double t : thread_cpu) std::printf(" %.1f", t);
  std::printf(")\n");
  return 0;
}
