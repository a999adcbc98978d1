/*
 * Carries one install's reports from its worker thread to the receiver. run_worker turns each sink
 * call into a queued message and queues the result last; the channel's mutex covers both the queue
 * and the closed flag. WorkerThread keeps the cancel flag beside the thread, so that joining can
 * first ask the install to stop.
 */
#include "install/worker.h"

#include <utility>

namespace kvn::installer {

void WorkerChannel::send(WorkerMessage message) {
  std::lock_guard lock(mu_);
  // Tested under the lock that close_receiver takes, so a racing message is either cleared there
  // or dropped here.
  if (closed_) return;
  queue_.push_back(std::move(message));
}

std::vector<WorkerMessage> WorkerChannel::receive_all() {
  std::lock_guard lock(mu_);
  std::vector<WorkerMessage> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  // Moving leaves emptied elements in the deque; they must go too.
  queue_.clear();
  return out;
}

void WorkerChannel::close_receiver() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

void run_worker(const std::string& root, const std::shared_ptr<WorkerChannel>& channel,
                const std::shared_ptr<CancelFlag>& cancel, const std::function<void()>& repaint,
                const InstallFunction& install) {
  const ProgressSink sink = [&](const std::string& package, const ProgressReport& report) {
    channel->send(WorkerProgress{package, report});
    if (repaint) repaint();
  };
  InstallResult result = install(root, sink, *cancel);
  channel->send(WorkerDone{std::move(result)});
  if (repaint) repaint();
}

void WorkerThread::start(std::string root, std::shared_ptr<WorkerChannel> channel,
                         std::shared_ptr<CancelFlag> cancel, std::function<void()> repaint,
                         InstallFunction install) {
  // Assigning to a joinable std::thread would terminate the program.
  stop_and_join();
  // Copied before the capture below moves `cancel` away.
  cancel_ = cancel;
  thread_ =
      std::thread([root = std::move(root), channel = std::move(channel), cancel = std::move(cancel),
                   repaint = std::move(repaint), install = std::move(install)] {
        run_worker(root, channel, cancel, repaint, install);
      });
}

void WorkerThread::stop_and_join() {
  if (!thread_.joinable()) return;
  cancel_->store(true);
  thread_.join();
  cancel_.reset();
}

}  // namespace kvn::installer
