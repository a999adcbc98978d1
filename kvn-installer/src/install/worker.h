// The install as the window runs it: one worker thread per Start, talking to the window only
// through an unbounded channel that the window drains each frame without blocking.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "install/install_codes.h"
#include "install/progress.h"

namespace kvn::installer {

struct WorkerProgress {
  std::string package;
  ProgressReport report;
};

// Always the last message of an install.
struct WorkerDone {
  InstallResult result;
};

using WorkerMessage = std::variant<WorkerProgress, WorkerDone>;

// Many senders, one receiver. Once the receiver is gone, sends are dropped: a worker that
// outlives its window has nobody left to tell.
class WorkerChannel {
 public:
  void send(WorkerMessage message);
  // Every waiting message, oldest first; never blocks on a sender for longer than a push.
  std::vector<WorkerMessage> receive_all();
  void close_receiver();

 private:
  std::mutex mu_;
  std::deque<WorkerMessage> queue_;
  bool closed_ = false;
};

using InstallFunction =
    std::function<InstallResult(const std::string& root, const ProgressSink&, const CancelFlag&)>;

// The worker thread's body: runs `install`, forwarding every report and then Done, each
// followed by a repaint request so that the window wakes without input.
void run_worker(const std::string& root, const std::shared_ptr<WorkerChannel>& channel,
                const std::shared_ptr<CancelFlag>& cancel, const std::function<void()>& repaint,
                const InstallFunction& install);

// Starts run_worker on a thread of its own that is never joined: it ends by itself after Done.
// The shared channel and flag keep what it uses alive for as long as it runs.
void start_worker_thread(std::string root, std::shared_ptr<WorkerChannel> channel,
                         std::shared_ptr<CancelFlag> cancel, std::function<void()> repaint,
                         InstallFunction install);

}  // namespace kvn::installer
