// Program start on CreateProcessW. The arguments travel as one command-line text quoted by the
// rules the child's runtime splits with; the environment is a sorted UTF-16 block; the child
// inherits exactly its three standard handles and nothing else this program holds open. A
// program started with the player's rights while this one runs elevated is created as a child
// of the desktop shell (unelevated_parent.h), and then inherits nothing of this program's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <utility>

#include "command_line_quote.h"
#include "host/unelevated_parent.h"
#include "platform/win32.h"
#include "process_launch.h"

namespace kvn::host {
namespace {

// The name part of an environment entry. Entries such as "=C:=C:\" (the per-drive folders) have
// a name that starts with '='.
std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The parent's environment with the requested variables added or replaced, as the block
// CreateProcessW takes: entries sorted by name without regard to case, each ended by a NUL, and
// one more NUL at the end.
std::expected<std::wstring, OsError> environment_block(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> added_names;
  for (const auto& [name, value] : added) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return win32_fail(ERROR_INVALID_PARAMETER);
    }
    auto wide_name = wide_from_utf8(name);
    if (!wide_name) return std::unexpected(wide_name.error());
    auto wide_value = wide_from_utf8(value);
    if (!wide_value) return std::unexpected(wide_value.error());
    if (wide_value->find(L'\0') != std::wstring::npos ||
        wide_name->find(L'\0') != std::wstring::npos) {
      return win32_fail(ERROR_INVALID_PARAMETER);
    }
    added_names.push_back(*wide_name);
    entries.push_back(*wide_name + L"=" + *wide_value);
  }

  wchar_t* parent = GetEnvironmentStringsW();
  if (parent == nullptr) return win32_fail();
  for (const wchar_t* p = parent; *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    const std::wstring_view name = entry_name(entry);
    const bool replaced = std::any_of(added_names.begin(), added_names.end(),
                                      [&](const std::wstring& n) { return same_name(n, name); });
    if (!replaced) entries.emplace_back(entry);
  }
  FreeEnvironmentStringsW(parent);

  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = entry_name(a);
        const std::wstring_view y = entry_name(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::wstring backslashes(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(HANDLE process, DWORD id) : process_(process), id_(id) {}

  std::uint64_t id() const override { return id_; }

  std::expected<int, OsError> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return win32_fail();
    DWORD status = 0;
    if (!GetExitCodeProcess(process_.get(), &status)) return win32_fail();
    return static_cast<int>(status);
  }

 private:
  OwnedHandle process_;
  DWORD id_;
};

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, OsError> start_process(const LaunchSpec& spec) {
  std::string program = spec.program;
  std::replace(program.begin(), program.end(), '/', '\\');
  const std::optional<std::string> line = windows_command_line(program, spec.arguments);
  if (!line) return win32_fail(ERROR_INVALID_PARAMETER);
  auto command = wide_from_utf8(*line);
  if (!command) return std::unexpected(command.error());
  auto environment = environment_block(spec.environment);
  if (!environment) return std::unexpected(environment.error());
  std::wstring folder;
  if (!spec.working_directory.empty()) {
    auto wide = wide_from_utf8(spec.working_directory);
    if (!wide) return std::unexpected(wide.error());
    folder = backslashes(std::move(*wide));
  }

  // Under the shell the child takes the shell's token; it would also inherit handles of the
  // shell's, not ours, so it is passed none.
  OwnedHandle parent;
  if (spec.as_invoking_user) {
    auto shell = unelevated_parent();
    if (!shell) return std::unexpected(shell.error());
    parent.reset(*shell);
  }

  // The three standard handles as inheritable handles of our own: the NUL device, or duplicates
  // of this program's standard handles. Only they are passed on (the handle list), so files this
  // program holds open, the root lock among them, stay out of the child.
  OwnedHandle handles[3];
  const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (parent.valid()) {
    // None: see above.
  } else if (spec.inherit_standard_handles) {
    for (int i = 0; i < 3; ++i) {
      HANDLE own = GetStdHandle(kStd[i]);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      // A handle that cannot be duplicated (a console of the old kind) is left out.
      if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
        handles[i].reset(copy);
      }
    }
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    for (int i = 0; i < 3; ++i) {
      HANDLE nul = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (nul == INVALID_HANDLE_VALUE) return win32_fail();
      handles[i].reset(nul);
    }
  }
  std::vector<HANDLE> passed;
  for (const OwnedHandle& h : handles) {
    if (h.valid()) passed.push_back(h.get());
  }

  // One attribute: the handle list, or the parent.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win32_fail();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  HANDLE parent_process = parent.get();
  if (parent.valid() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS,
                                 &parent_process, sizeof parent_process, nullptr, nullptr)) {
    return win32_fail();
  }
  if (!passed.empty() &&
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                 passed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win32_fail();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // Under the shell all three are none.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0].get();
  startup.StartupInfo.hStdOutput = handles[1].get();
  startup.StartupInfo.hStdError = handles[2].get();
  startup.lpAttributeList = attributes;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (spec.no_window) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command->data(), nullptr, nullptr, passed.empty() ? FALSE : TRUE,
                      flags, environment->data(), folder.empty() ? nullptr : folder.c_str(),
                      &startup.StartupInfo, &info)) {
    return win32_fail();
  }
  CloseHandle(info.hThread);
  return std::make_unique<Win32Child>(info.hProcess, info.dwProcessId);
}

}  // namespace kvn::host
