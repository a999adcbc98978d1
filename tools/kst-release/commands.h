// The commands of kst-release. Each takes the arguments after its name and returns the exit
// code: 0 ok, 1 failed, 2 usage error.
//
// The check commands (check-manifest, check-pointer, check-trust, verify, check-release) print
// their result on standard output, and its LAST line is either "ok ..." (exit 0) or the display
// text of the release error that failed the check (exit 1), e.g. "invalid: D41d7197c". Release
// engineers' scripts and the tests read that line; keep it so.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tool_error.h"
#include "trust.h"

namespace kst {

using CommandArgs = std::span<const std::string>;

int cmd_keygen(CommandArgs args);
int cmd_publish(CommandArgs args);
int cmd_point(CommandArgs args);
int cmd_check_manifest(CommandArgs args);
int cmd_check_pointer(CommandArgs args);
int cmd_check_trust(CommandArgs args);
int cmd_verify(CommandArgs args);
int cmd_check_release(CommandArgs args);
int cmd_inspect(CommandArgs args);
int cmd_diff(CommandArgs args);
int cmd_upload_order(CommandArgs args);

// Reads and parses a trust-roots file (at most 1 MiB).
kvn::Result<kvn::TrustRoots> read_trust_file(const std::string& path);

// Prints "kst-release COMMAND: MESSAGE" and the command's usage line to standard error; returns 2.
int usage_error(std::string_view command, std::string_view message);
int usage_error(std::string_view command, const ToolError& error);
// The usage text of one command, or of all when `command` is empty.
std::string usage_text(std::string_view command);

}  // namespace kst
