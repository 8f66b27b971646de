#pragma once
// One value handed from a job on another thread to whoever waits for it. The
// waiter may stop waiting: at a deadline, when asked to stop, or by giving up
// (from any thread) when what the value was for is gone; the job, which may run
// on for a long time, then drops its value when it comes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "runtime/clock.hpp"

namespace brenvo_agent::runtime {

template <typename T>
class Completion {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool closed = false;
    std::stop_source settled;  // requested once closed, so clock waits wake

    bool put(T v) {
      std::lock_guard lock(mutex);
      if (closed) return false;
      value = std::move(v);
      close_locked();
      return true;
    }
    void close() {
      std::lock_guard lock(mutex);
      close_locked();
    }
    void close_locked() {
      if (closed) return;
      closed = true;
      changed.notify_all();
      settled.request_stop();
    }
  };
  // Closes the slot when the last copy of a sender goes, so that the waiter never
  // waits for a job that ended without a value (it threw, or never started).
  class SenderLife {
   public:
    explicit SenderLife(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ~SenderLife() { slot_->close(); }
    SenderLife(const SenderLife&) = delete;
    SenderLife& operator=(const SenderLife&) = delete;
    Slot& slot() const { return *slot_; }

   private:
    const std::shared_ptr<Slot> slot_;
  };

 public:
  // The job's side; copies are one sender.
  class Sender {
   public:
    // Hands `value` over; false when the waiter gave up first (the value is dropped).
    bool send(T value) const { return life_->slot().put(std::move(value)); }

   private:
    friend Completion;
    explicit Sender(std::shared_ptr<Slot> slot) : life_(std::make_shared<SenderLife>(std::move(slot))) {}
    std::shared_ptr<SenderLife> life_;
  };

  // Copies share one slot.
  Completion() : slot_(std::make_shared<Slot>()) {}

  // The sending side, taken once.
  Sender sender() const { return Sender(slot_); }
  // Ends every wait without a value; safe from any thread, at any time.
  void give_up() const { slot_->close(); }
  // Whether the value came, the sender went without one or the wait was given up.
  bool settled() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->closed;
  }
  // Waits for the value: nothing when the wait was given up or the sender went
  // without sending.
  std::optional<T> take() const {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->closed; });
    return std::move(slot_->value);
  }
  // Waits on `clock` until the value comes, `deadline` passes or `stop` is
  // requested, and gives a copy of the value if it came. Several waiters may
  // wait for one value; a late one does not end the job.
  std::optional<T> wait_until(Clock& clock, Clock::time_point deadline, std::stop_token stop = {}) const {
    std::stop_source wake;
    {
      std::stop_callback on_settled(slot_->settled.get_token(), [&] { wake.request_stop(); });
      std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
      if (!wake.stop_requested() && clock.now() < deadline) clock.sleep_until(deadline, wake.get_token());
    }
    std::lock_guard lock(slot_->mutex);
    return slot_->value;
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace brenvo_agent::runtime
