// Windows only: the process under which a program is started so that it runs without this
// program's administrator rights. After the elevated restart the setup program holds them; the
// player who started it does not, and the game must not get them through it. The desktop shell
// runs with the player's own token (unelevated, as every program the player starts from the
// desktop), so a program created as the shell's child takes that token instead of ours.
#pragma once

#include <expected>

#include "error.h"

namespace kvn::host {

// Whether this program runs elevated: with administrator rights in force. A token that cannot be
// read counts as elevated, so that doubt never hands the rights on.
bool running_elevated();

// The desktop shell's process (the process of the shell's window, GetShellWindow), opened with
// the right to create processes under it: a handle the caller closes. Nothing when this program
// is not elevated: its programs start as usual, already with the player's rights. A failure when
// it is elevated and there is no shell window, or the shell's process cannot be opened (another
// user's desktop): the program must then not be started.
std::expected<void*, OsError> unelevated_parent();

}  // namespace kvn::host
