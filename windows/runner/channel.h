// A channel with room for one message between the threads of a launch: a
// receiver learns that the message came, or that every sender is gone
// without sending (the sending thread ended early).
//
//   Channel<int> channel;
//   std::thread worker([sender = channel.sender()]() mutable { sender.send(7); });
//   std::optional<int> value = channel.receive();  // 7, or none once the sender is gone
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quillmere::windows::runner {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    int senders = 0;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // False when the receiver is gone or the slot is taken.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver || state_->value) return false;
      state_->value = std::move(value);
      state_->changed.notify_all();
      return true;
    }
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
        state_->changed.notify_all();
      }
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Channel() : state_(std::make_shared<State>()) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
  }

  Sender sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
    return Sender(state_);
  }

  // The message, or none once every sender is gone without one.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->value || state_->senders == 0; });
    return take(lock);
  }

  enum class Poll { Message, Empty, Disconnected };
  // Without waiting: the message when it is there.
  Poll try_receive(std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    if (state_->value) {
      out = take(lock);
      return Poll::Message;
    }
    return state_->senders == 0 ? Poll::Disconnected : Poll::Empty;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::windows::runner
