// An unbounded multi-producer queue with one receiver, the way the online
// workers take their messages: a send never blocks, a receive waits with a
// deadline, and the queue reports when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::online {

template <class T>
class Channel {
 public:
  enum class Received { Message, Timeout, Closed };

  // False when the channel has been closed (the message is dropped).
  bool send(T message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
  }

  // No further sends; the receiver drains what is queued, then sees Closed.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits at most `timeout` for a message.
  Received receive_for(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty() && !closed_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty() && !closed_) {
        return Received::Timeout;
      }
    }
    if (queue_.empty()) return Received::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::Message;
  }

  // Waits without a deadline.
  Received receive(T& out) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return Received::Closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::Message;
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace velmora::online
