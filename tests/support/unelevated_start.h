// Starting a program the way Windows starts one for a user whose administrator rights wait for
// consent: with the unelevated half of this process's token (its linked token). Wine runs every
// program elevated and keeps that half as Windows does, so this works under wine too. Windows
// only and header-only: the stand-ins that use it link nothing of the project.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace kvn::test {

// Whether this process runs elevated.
inline bool elevated_here() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
  CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

struct UnelevatedStart {
  HANDLE process = nullptr;  // the caller closes it; null when the start failed
  DWORD id = 0;
};

// Starts `command_line` (program and arguments, quoted as CreateProcessW reads them) with the
// unelevated half of this process's token; nothing started when there is no such half.
inline UnelevatedStart start_unelevated(std::wstring command_line) {
  UnelevatedStart started;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return started;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool has_half =
      GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size) != 0;
  CloseHandle(token);
  if (!has_half) return started;
  HANDLE primary = nullptr;
  const bool duplicated = DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                                           SecurityImpersonation, TokenPrimary, &primary) != 0;
  CloseHandle(linked.LinkedToken);
  if (!duplicated) return started;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (CreateProcessAsUserW(primary, nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, nullptr, &startup, &info)) {
    CloseHandle(info.hThread);
    started = {info.hProcess, info.dwProcessId};
  }
  CloseHandle(primary);
  return started;
}

}  // namespace kvn::test
