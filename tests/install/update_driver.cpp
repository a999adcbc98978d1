// Runs the check and update of "game" from the update tests' content server into one install
// root, as a process of its own that the kill harness can stop at any moment.
//   update_driver ROOT
// Exit 0 with "current|updated|repaired VERSION", else 1 with the error.
#include <cstdio>
#include <exception>

#include "test_hooks.h"
#include "update.h"
#include "update_server.h"

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fputs("usage: update_driver ROOT\n", stderr);
    return 2;
  }
  kvn::test::UpdateServer server;
  auto source = server.open();
  kvn::test::TestContext t{argv[1], &server.roots()};
  t.ctx.source = source.get();
  auto r = kvn::update(t.ctx, "game");
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  static constexpr const char* kOutcome[] = {"current", "updated", "repaired"};
  std::printf("%s %u\n", kOutcome[static_cast<int>(r->outcome)], r->version);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "update_driver: %s\n", e.what());
  return 1;
}
