#include "runtime/threads.hpp"

#include <system_error>

namespace brenvo_agent::runtime {
namespace {

class OsThreads final : public ThreadFactory {
 public:
  std::expected<std::jthread, util::IoError> start(std::function<void(std::stop_token)> body) override {
    try {
      return std::jthread(std::move(body));
    } catch (const std::system_error& e) {
      return std::unexpected(util::IoError::from_errno(e.code().value()));
    }
  }
};

}  // namespace

ThreadFactory& system_threads() {
  static OsThreads threads;
  return threads;
}

}  // namespace brenvo_agent::runtime
