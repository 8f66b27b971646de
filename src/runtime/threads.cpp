#include "runtime/threads.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>

namespace brenvo_agent::runtime {
namespace {

// std::jthread takes no thread attributes, so the stack size is set as the process's
// default for the moment the thread is made. The lock keeps two starts from
// restoring each other's default; a thread another library makes in that moment
// merely gets the larger reservation too.
class StackSizeDefault {
 public:
  explicit StackSizeDefault(std::size_t bytes) {
    if (::pthread_getattr_default_np(&previous_) != 0) return;
    have_previous_ = true;
    pthread_attr_t wanted;
    if (::pthread_getattr_default_np(&wanted) != 0) return;
    if (::pthread_attr_setstacksize(&wanted, bytes) == 0) changed_ = ::pthread_setattr_default_np(&wanted) == 0;
    ::pthread_attr_destroy(&wanted);
  }
  ~StackSizeDefault() {
    if (changed_) ::pthread_setattr_default_np(&previous_);
    if (have_previous_) ::pthread_attr_destroy(&previous_);
  }
  StackSizeDefault(const StackSizeDefault&) = delete;
  StackSizeDefault& operator=(const StackSizeDefault&) = delete;

 private:
  pthread_attr_t previous_;
  bool have_previous_ = false;
  bool changed_ = false;
};

class OsThreads final : public ThreadFactory {
 public:
  std::expected<std::jthread, util::IoError> start(std::function<void(std::stop_token)> body) override {
    std::lock_guard lock(mutex_);
    const StackSizeDefault stack(kTaskStackSize);
    try {
      return std::jthread(std::move(body));
    } catch (const std::system_error& e) {
      return std::unexpected(util::IoError::from_errno(e.code().value()));
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

ThreadFactory& system_threads() {
  static OsThreads threads;
  return threads;
}

}  // namespace brenvo_agent::runtime
