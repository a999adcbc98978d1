// Simple host hooks for engine tests: a settable clock, a sealer that only adds the "SUD1"
// magic, a fixed free-space answer and an in-use list, and a context that uses them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "update_context.h"

namespace kvn::test {

class TestClock : public Clock {
 public:
  explicit TestClock(std::uint64_t now = 1767225600) : now_(now) {}  // 2026-01-01
  std::uint64_t now() override { return now_; }
  void set(std::uint64_t now) { now_ = now; }

 private:
  std::atomic<std::uint64_t> now_;
};

class TestSealer : public Sealer {
 public:
  Result<Bytes> protect(ByteView plain) override;
  Result<Bytes> unprotect(ByteView sealed) override;
};

class TestFreeSpace : public FreeSpaceQuery {
 public:
  std::optional<std::uint64_t> answer;
  std::optional<std::uint64_t> free_space(const std::string&) override { return answer; }
};

class TestInUse : public InUseQuery {
 public:
  std::set<std::string> busy;  // folders reported in use
  bool folder_in_use(const std::string& folder) override;
};

// Records every progress event; safe to call from several threads.
class EventLog {
 public:
  void add(const ProgressEvent& e);
  std::vector<ProgressEvent> events() const;
  // The events of one kind, in the order they came.
  template <class Event>
  std::vector<Event> of() const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const ProgressEvent& e : events_) {
      if (const auto* event = std::get_if<Event>(&e)) out.push_back(*event);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProgressEvent> events_;
};

// A context for `root` with the installer's identity and limits and the hooks above.
struct TestContext {
  explicit TestContext(std::string root, const TrustRoots* roots = nullptr);
  TestClock clock;
  TestSealer sealer;
  TestFreeSpace free_space;
  TestInUse in_use;
  EventLog log;
  CancelFlag cancel{false};
  UpdateContext ctx;
};

}  // namespace kvn::test
