// Dispatch queues: the main queue (the GLib default main context), the global
// default-priority queue (a growing pool of workers) and serial queues.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

using Task = std::function<void()>;

// Runs the task on the thread that iterates the GLib default main context, after
// whatever that thread is running has returned; tasks run in the order queued.
// Safe to call from any thread.
void mainQueueAsync(Task task);

// Runs the task on a worker of the global queue. A worker that blocks (the
// printer service holds one for the life of the process) never delays other tasks.
void globalQueueAsync(Task task);

// One worker thread draining a FIFO: tasks run one at a time in submission order.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is queued, then joins the worker
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  const std::string& label() const { return label_; }

 private:
  void drain();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace platform
