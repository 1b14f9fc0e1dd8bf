// The queue of the requests that need a line: each waits its turn there, a
// few at most a line and fewer in all than the server has workers, so that
// a request that needs no line always finds a worker free, however many
// clients wait for their devices. One past the bound is answered 503 with
// Retry-After at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tq37serve {

// The requests one line takes at once, waiting or served.
inline constexpr size_t kRequestsPerLine = 4;
// The requests every line of a server takes at once: a quarter of its
// workers stay for the requests that need no line.
constexpr size_t LineRequestsInAll(size_t workers) { return workers - workers / 4; }

// The queue is full: the request is answered 503, with Retry-After.
struct LineBusy : std::runtime_error {
  LineBusy(const std::string& reason, int retry_after_seconds)
      : std::runtime_error(reason), retry_after(retry_after_seconds) {}
  int retry_after;
};

// What every line's queue of one server shares: how many requests wait for
// a line, or use one, on all its lines together.
class LineQueues {
 public:
  explicit LineQueues(size_t total) : total_(total) {}
  size_t total() const { return total_; }

 private:
  friend class LineQueue;
  const size_t total_;
  std::atomic<size_t> in_use_{0};
};

class LineQueue {
 public:
  LineQueue(LineQueues& all, size_t per_line) : all_(all), per_line_(per_line) {}

  // A place in the queue, held while the request waits for the line and
  // while it uses it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class LineQueue;
    explicit Ticket(LineQueue* queue) : queue_(queue) {}
    LineQueue* queue_;
  };

  // A place, or LineBusy when the line's queue or all of them are full.
  Ticket Enter();
  size_t waiting() const { return in_use_; }

 private:
  LineQueues& all_;
  const size_t per_line_;
  std::atomic<size_t> in_use_{0};
};

}  // namespace tq37serve
