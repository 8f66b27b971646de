#pragma once
// statvfs of mount points with a bounded wait. On a frozen FUSE mount or a hung
// NFS server statvfs stays in the kernel for as long as the mount does not
// answer, and nothing can interrupt it. So a collection hands all its mounts to
// a bounded worker as one job, which asks them one after the other, and waits
// for the job at most `bound` (5 s, node_exporter's mount time-out). The mounts
// not answered by then are skipped, with one warning that names them; the worker
// is left to the call that hangs, and a fresh worker serves the next collection.
// While that call is still stuck its mount is not asked again, so a hung mount
// costs one collection the bound and later ones nothing; once the call returns,
// its worker ends and the mount is asked again.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel_stats.hpp"
#include "runtime/bounded_worker.hpp"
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
  // failed, that was not answered within the bound or whose call is still stuck
  // from before. When no worker can be started nothing is asked. One collection
  // at a time.
  std::vector<Usage> ask(std::span<const std::string> mount_points);

 private:
  struct Progress;
  // A mount whose call has not returned: the `index`-th of a job's mounts.
  struct Stuck {
    std::shared_ptr<Progress> progress;
    size_t index = 0;
  };
  struct State {
    std::mutex asking;                   // one collection at a time; guards `stuck`
    std::map<std::string, Stuck> stuck;  // by mount point
  };

  bool still_stuck(const std::string& mount_point);

  platform::KernelStats kernel_;
  runtime::Clock* clock_;
  std::chrono::milliseconds bound_;
  runtime::BoundedWorker worker_;
  std::unique_ptr<State> state_ = std::make_unique<State>();  // held apart so that the collector can move
};

}  // namespace brenvo_agent::controller::metrics
