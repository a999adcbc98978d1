#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include <string>

#include "platform/dll_search.h"

namespace kvn {
namespace {

// Loads the library a delay-loaded import names from the system folder, by its full path, and
// its own imports from there too. A null answer leaves the load to the delay-load helper, which
// then asks LoadLibrary for the name: the system folder alone as well, once the search is set.
FARPROC WINAPI load_from_system_folder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;
  }
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  // The names are the import table's ASCII.
  for (const char* c = info->szDll; *c != '\0'; ++c) {
    path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  }
  return reinterpret_cast<FARPROC>(
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void harden_dll_search() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  __pfnDliNotifyHook2 = load_from_system_folder;
}

}  // namespace kvn
