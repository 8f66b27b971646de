#pragma once
// A thread factory that refuses to start threads, as the system does when its
// resources are exhausted.
#include <cerrno>

#include "runtime/threads.hpp"

namespace brenvo_agent::test_support {

class FailingThreads : public runtime::ThreadFactory {
 public:
  using runtime::ThreadFactory::start;
  std::expected<runtime::Thread, util::IoError> start(std::function<void(std::stop_token)>,
                                                      runtime::ThreadOptions) override {
    return std::unexpected(util::IoError::from_errno(EAGAIN));
  }
};

}  // namespace brenvo_agent::test_support
