// Starts the launcher of the root named by its one argument as the setup program's done screen
// does, and ends: 0 when it was started, 1 when not. The launcher-start tests on Windows run it
// unelevated, as the setup program runs when no restart elevated it.
#include "host/launcher_start.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kvn::host::start_launcher(argv[1]) ? 0 : 1;
}
