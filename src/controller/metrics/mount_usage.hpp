#pragma once
// statvfs of mount points with a bounded wait. On a frozen FUSE mount or a hung
// NFS server statvfs stays in the kernel for as long as the mount does not
// answer, and nothing can interrupt it. So the calls are made on a thread of
// their own, one after the other, and each answer is awaited at most `bound`
// (5 s, node_exporter's mount time-out). A mount that does not answer in time is
// skipped; its thread is left to the call and a fresh thread asks the mounts
// after it. While that call is still stuck the mount is not asked again, so a
// hung mount costs one collection the bound and later ones nothing.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel_stats.hpp"
#include "runtime/clock.hpp"
#include "runtime/threads.hpp"

namespace brenvo_agent::controller::metrics {

class MountUsage {
 public:
  using Usage = std::optional<platform::FilesystemUsage>;
  static constexpr std::chrono::milliseconds kBound{5000};

  MountUsage(platform::KernelStats kernel, runtime::Clock& clock, runtime::ThreadFactory& threads,
             std::chrono::milliseconds bound = kBound);

  // One answer per mount point, in order: nothing for a mount whose statvfs
  // failed, did not answer within the bound or is still stuck from before. When
  // no thread can be started, no mount is asked.
  std::vector<Usage> ask(std::span<const std::string> mount_points) const;

 private:
  struct Stuck;
  struct Run;
  struct Answered {
    std::vector<Usage> answers;      // in order, up to the first mount that did not answer
    std::optional<size_t> stuck_at;  // that mount's index, if one did not
  };

  // Asks `points` on a new thread; nothing when no thread could be started.
  std::optional<Answered> run(std::vector<std::string> points) const;
  // The thread's work: each call in turn, its answer handed to the waiting caller.
  static void make_calls(const std::shared_ptr<Run>& run, const platform::KernelStats& kernel, runtime::Clock& clock,
                         const std::shared_ptr<Stuck>& stuck);

  platform::KernelStats kernel_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Stuck> stuck_;
};

}  // namespace brenvo_agent::controller::metrics
