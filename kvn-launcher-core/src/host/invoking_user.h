// Who started this program, on POSIX: the user whose rights the programs it starts for the
// player get, and no more. A setup program restarted with administrator rights (pkexec), or run
// with sudo, still starts the game as the player who ran it. (On Windows the same question is
// answered by the desktop shell, whose token the launcher is started with: process_launch_win32.)
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace kvn::host {

// The ids this program runs with.
struct ProcessIds {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  gid_t real_gid = 0;
  gid_t effective_gid = 0;
};
ProcessIds current_process_ids();

// The user to become before a program starts, and what changes with it.
struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  // The user's supplementary groups, set when this program runs as root (which can and must
  // drop its own); absent for a set-ID program, whose groups are the user's already.
  std::optional<std::vector<gid_t>> groups;
  // HOME, USER and LOGNAME of the user from the user database, for the variables root's start
  // left at root's values; empty when they are the user's already or the user has no entry.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Reads one variable of this program's environment; nothing when it is not set.
using VariableReader = std::function<std::optional<std::string>(std::string_view)>;

// The user who started this program, when it runs with other ids than that user's; nothing when
// it runs as that user, root included when root itself started it. In this order:
//   1. a set-user-ID or set-group-ID program (real ids other than the effective ones): the real
//      user and group;
//   2. root started by pkexec (PKEXEC_UID, the way the elevated restart runs): that user, with
//      the primary group the user database gives it;
//   3. root started by sudo (SUDO_UID and SUDO_GID): that user and group.
// A variable that holds no id, SUDO_UID without SUDO_GID, or a PKEXEC_UID the user database does
// not know is an error: whom to start as is then unknown, and this program's rights are not
// handed on instead.
std::expected<std::optional<InvokingUser>, OsError> invoking_user(const ProcessIds& ids,
                                                                  const VariableReader& variable);

}  // namespace kvn::host
