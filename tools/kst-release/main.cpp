// kst-release: the release tool. Makes the signing key, publishes folders as signed releases in
// the content server's layout, moves channel pointers, and checks what it made the way the
// installer will.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "platform/dll_search.h"
#include "shown_name.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(kst::CommandArgs);
};

constexpr Command kCommands[] = {
    {"keygen", kst::cmd_keygen},
    {"publish", kst::cmd_publish},
    {"point", kst::cmd_point},
    {"check-manifest", kst::cmd_check_manifest},
    {"check-pointer", kst::cmd_check_pointer},
    {"check-trust", kst::cmd_check_trust},
    {"verify", kst::cmd_verify},
    {"check-release", kst::cmd_check_release},
    {"inspect", kst::cmd_inspect},
    {"diff", kst::cmd_diff},
    {"upload-order", kst::cmd_upload_order},
};

}  // namespace

int main(int argc, char** argv) {
  // First of all: the tool runs where release engineers put it, beside whatever lies there.
  kvn::harden_dll_search();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    std::cerr << kst::usage_text("");
    return kst::kExitUsage;
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::cout << kst::usage_text(args.size() > 1 ? args[1] : "");
    return kst::kExitOk;
  }
  for (const Command& c : kCommands) {
    if (c.name != args[0]) continue;
    try {
      return c.run(kst::CommandArgs(args).subspan(1));
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "why: the tool met a failure it cannot go on from (out of memory?)\n"
                << "kst-release " << c.name << ": " << kst::shown_text(e.what()) << "\n";
      return kst::kExitFailed;
    }
  }
  std::cerr << "kst-release: unknown command " << kst::shown_name(args[0]) << "\n"
            << kst::usage_text("");
  return kst::kExitUsage;
}
