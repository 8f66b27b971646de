#pragma once
// One value handed from a task to a waiter that may stop waiting for it: the
// waiter gives up (from any thread) when what the value was for is gone, and the
// task, which may run on for a long time, drops its value when it comes.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace brenvo_agent::runtime {

template <typename T>
class Handoff {
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool closed = false;

    bool put(T v) {
      std::lock_guard lock(mutex);
      if (closed) return false;
      value = std::move(v);
      closed = true;
      changed.notify_all();
      return true;
    }
    void close() {
      std::lock_guard lock(mutex);
      closed = true;
      changed.notify_all();
    }
  };
  // Closes the slot when the last copy of a sender goes, so that the waiter never
  // waits for a task that ended without a value (it threw, or never started).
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
  // The task's side; copies are one sender.
  class Sender {
   public:
    // Hands `value` over; false when the waiter gave up first (the value is dropped).
    bool send(T value) const { return life_->slot().put(std::move(value)); }

   private:
    friend Handoff;
    explicit Sender(std::shared_ptr<Slot> slot) : life_(std::make_shared<SenderLife>(std::move(slot))) {}
    std::shared_ptr<SenderLife> life_;
  };

  // Copies share one slot.
  Handoff() : slot_(std::make_shared<Slot>()) {}

  // The sending side, taken once.
  Sender sender() const { return Sender(slot_); }
  // Ends the wait without a value; safe from any thread, at any time.
  void give_up() const { slot_->close(); }
  // Waits for the value: nothing when the wait was given up or the sender went
  // without sending.
  std::optional<T> take() const {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->closed; });
    return std::move(slot_->value);
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace brenvo_agent::runtime
