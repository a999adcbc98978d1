// Loads the library named by its second argument by name alone, as toolkits load theirs lazily
// (GLFW its dwmapi.dll, shcore.dll, xinput and dinput8), after harden_dll_search when its first
// argument is "hardened" and without it when it is "plain". Exits 0 when the library loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string_view>

#include "platform/dll_search.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (std::wstring_view(argv[1]) == L"hardened") kvn::harden_dll_search();
  return LoadLibraryW(argv[2]) != nullptr ? 0 : 1;
}
