#pragma once
// statvfs of mount points with a bounded wait. On a frozen FUSE mount or a hung
// NFS server statvfs stays in the kernel for as long as the mount does not
// answer, and nothing can interrupt it. So the calls are made by a worker thread,
// one after the other, and each answer is awaited at most `bound` (5 s,
// node_exporter's mount time-out). A mount that does not answer in time is
// skipped; the worker is left to that call, and a fresh worker asks the mounts
// after it. While the call is still stuck the mount is not asked again, so a hung
// mount costs one collection the bound and later ones nothing; once the call
// returns, its worker ends and the mount is asked again.
//
// The worker lives from the first collection on and waits for the next one, so
// a collection costs two hand-overs between threads rather than a new thread.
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
  MountUsage(MountUsage&&) noexcept = default;
  MountUsage& operator=(MountUsage&&) = delete;
  // Lets an idle worker end; a stuck one ends when its call returns.
  ~MountUsage();

  // One answer per mount point, in order: nothing for a mount whose statvfs
  // failed, did not answer within the bound or is still stuck from before. When
  // no worker can be started, no mount is asked. One collection at a time.
  std::vector<Usage> ask(std::span<const std::string> mount_points) const;

 private:
  struct Shared;
  struct Run;
  struct Answered {
    std::vector<Usage> answers;      // in order, up to the first mount that did not answer
    std::optional<size_t> stuck_at;  // that mount's index, if one did not
  };

  // Hands `points` to the worker and waits; nothing when no worker could be started.
  std::optional<Answered> run(std::vector<std::string> points) const;
  bool ensure_worker_locked() const;
  // The worker's loop: each run handed over, each call in turn.
  static void serve(const std::shared_ptr<Shared>& shared, const platform::KernelStats& kernel,
                    runtime::Clock& clock);

  platform::KernelStats kernel_;
  runtime::Clock* clock_;
  runtime::ThreadFactory* threads_;
  std::chrono::milliseconds bound_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brenvo_agent::controller::metrics
