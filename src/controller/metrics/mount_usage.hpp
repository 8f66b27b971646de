#pragma once
// statvfs of mount points with a bounded wait. On a frozen FUSE mount or a hung
// NFS server statvfs stays in the kernel for as long as the mount does not
// answer, and nothing can interrupt it. So the calls are made on a bounded
// worker, one after the other, and each answer is awaited at most `bound` (5 s,
// node_exporter's mount time-out). A mount that does not answer in time is
// skipped; the worker is left to that call, and a fresh worker asks the mounts
// after it. While the call is still stuck the mount is not asked again, so a hung
// mount costs one collection the bound and later ones nothing; once the call
// returns, its worker ends and the mount is asked again.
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
  // failed, did not answer within the bound or is still stuck from before. When
  // no worker can be started, or a call is not taken up within the bound, that
  // mount and the ones after it are not asked (logged once per collection). One
  // collection at a time.
  std::vector<Usage> ask(std::span<const std::string> mount_points) const;

 private:
  // What the calls in progress give; settled once the call returns.
  using Call = runtime::Completion<Usage>;
  struct State {
    std::mutex asking;                   // one collection at a time; guards `stuck`
    std::map<std::string, Call> stuck;   // mounts whose call has not returned
  };

  bool still_stuck(const std::string& mount_point) const;

  platform::KernelStats kernel_;
  runtime::Clock* clock_;
  std::chrono::milliseconds bound_;
  runtime::BoundedWorker worker_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

}  // namespace brenvo_agent::controller::metrics
