#include "runtime/threads.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

#include "runtime/guard.hpp"

namespace brenvo_agent::runtime {
namespace {

constexpr std::string_view kThreadLogTarget = "brenvo_agent::runtime";

}  // namespace

Thread::Thread(Thread&& other) noexcept : stop_(std::move(other.stop_)), joined_(std::exchange(other.joined_, std::nullopt)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) {
      request_stop();
      join();
    }
    stop_ = std::move(other.stop_);
    joined_ = std::exchange(other.joined_, std::nullopt);
  }
  return *this;
}

Thread::~Thread() {
  if (!joinable()) return;
  request_stop();
  join();
}

void Thread::join() {
  if (!joined_) return;
  ::pthread_join(*joined_, nullptr);
  joined_.reset();
}

void Thread::detach() {
  if (!joined_) return;
  ::pthread_detach(*joined_);
  joined_.reset();
}

// Builds a Thread around a pthread made here; a friend of Thread.
class OsThreadStart {
 public:
  static std::expected<Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                                    ThreadOptions options) {
    pthread_attr_t attr;
    if (int failed = ::pthread_attr_init(&attr); failed != 0) return std::unexpected(util::IoError::from_errno(failed));
    struct AttrLife {
      pthread_attr_t& attr;
      ~AttrLife() { ::pthread_attr_destroy(&attr); }
    } attr_life{attr};
    if (options.stack_size != 0) {
      if (int failed = ::pthread_attr_setstacksize(&attr, options.stack_size); failed != 0) {
        return std::unexpected(util::IoError::from_errno(failed));
      }
    }
    Thread thread;
    auto start = std::make_unique<Start>(Start{std::move(body), thread.stop_.get_token()});
    pthread_t id;
    if (int failed = ::pthread_create(&id, &attr, &run, start.get()); failed != 0) {
      return std::unexpected(util::IoError::from_errno(failed));
    }
    start.release();  // the thread owns it now
    thread.joined_ = id;
    return thread;
  }

 private:
  struct Start {
    std::function<void(std::stop_token)> body;
    std::stop_token stop;
  };

  // Whoever started the thread may guard its body for a failure of its own kind;
  // what still escapes ends this thread alone. Nothing here allocates before the
  // guard: the body is called through the guard's template, with a constant target.
  static void* run(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    run_guarded([&] { start->body(std::move(start->stop)); }, kThreadLogTarget);
    return nullptr;
  }
};

namespace {

class OsThreads final : public ThreadFactory {
 public:
  using ThreadFactory::start;
  std::expected<Thread, util::IoError> start(std::function<void(std::stop_token)> body,
                                             ThreadOptions options) override {
    return OsThreadStart::start(std::move(body), options);
  }
};

}  // namespace

ThreadFactory& system_threads() {
  static OsThreads threads;
  return threads;
}

}  // namespace brenvo_agent::runtime
