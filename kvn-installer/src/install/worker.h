// The install as the window runs it: one worker thread per Start, talking to the window only
// through an unbounded channel that the window drains each frame without blocking.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "install/install_result.h"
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

// Many senders, one receiver. Once the receiver is closed, sends are dropped: the window stops
// listening at Done.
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

// The thread of one install attempt, owned by the window so that nothing outlives it: the window
// system the repaint requests go to and the program's statics are torn down only after it ends.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { stop_and_join(); }

  // Starts run_worker on a thread of its own. A new attempt starts only after the last one sent
  // its Done, so waiting for that one first takes no longer than its last repaint request.
  void start(std::string root, std::shared_ptr<WorkerChannel> channel,
             std::shared_ptr<CancelFlag> cancel, std::function<void()> repaint,
             InstallFunction install);
  // Asks the running attempt to stop, then waits until its thread has ended; at once when none
  // runs. A window closes only after Done or once a stop was asked for, so the flag is set here
  // only so that no path can keep the program waiting on a whole install behind a closed window.
  void stop_and_join();

 private:
  std::thread thread_;
  std::shared_ptr<CancelFlag> cancel_;
};

}  // namespace kvn::installer
