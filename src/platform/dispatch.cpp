#include "platform/dispatch.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace platform {

void mainQueueAsync(Task task) {
  // GLib holds the task from here until its source is done with it, then gives it back to be freed.
  auto owned = std::make_unique<Task>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Task> freed(static_cast<Task*>(data)); });
}

namespace {

// Idle workers wait for work; when none is idle a new one is started, so a
// task that blocks forever costs one thread and nothing else.
class GlobalQueue {
 public:
  void async(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // An idle worker counts as idle until it has woken and taken a task, so
    // compare with what is waiting: two tasks must never share one worker.
    if (tasks_.size() <= static_cast<size_t>(idle_)) {
      ready_.notify_one();
    } else {
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = ready_.wait_for(lock, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;  // idle too long: let the pool shrink
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  int idle_ = 0;
};

GlobalQueue& globalQueue() {
  static auto* queue = new GlobalQueue;  // never destroyed: detached workers use it
  return *queue;
}

}  // namespace

void globalQueueAsync(Task task) { globalQueue().async(std::move(task)); }

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { drain(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  worker_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void SerialQueue::drain() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace platform
