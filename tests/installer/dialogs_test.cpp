// The program's message boxes while the player works in another program: they belong to the
// installer window when it is on the screen, else to no window, and never to the window in
// front, which a box would disable until it is closed. The other program is a window of another
// thread, which is all the program can tell of it; the box is answered by a watcher thread.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "main/dialogs.h"

namespace kvn::installer {
namespace {

constexpr wchar_t kWindowClass[] = L"KstDialogsTestWindow";
// How long a box may take to appear before the case fails.
constexpr auto kBoxWait = std::chrono::seconds(30);

void register_class() {
  static const bool registered = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = DefWindowProcW;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kWindowClass;
    return RegisterClassW(&c) != 0;
  }();
  ASSERT_TRUE(registered);
}

HWND make_window(const wchar_t* title) {
  HWND window = CreateWindowExW(0, kWindowClass, title, WS_POPUP | WS_VISIBLE, 10, 10, 200, 100,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  return window;
}

// Another program's window, in front, on a thread of its own that serves it until it ends.
class OtherProgram {
 public:
  OtherProgram() {
    thread_ = std::thread([this] {
      window_ = make_window(L"Another program");
      thread_id_ = GetCurrentThreadId();
      SetForegroundWindow(window_);
      ready_ = true;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      DestroyWindow(window_);
    });
    while (!ready_) std::this_thread::yield();
  }
  ~OtherProgram() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  HWND window_ = nullptr;
  DWORD thread_id_ = 0;
};

// What a box showed of its place once it was up.
struct BoxSeen {
  bool appeared = false;
  HWND owner = nullptr;
  bool other_enabled = false;
};

// The message box of thread `thread`, once there is one: a dialog window among its windows.
HWND box_of(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM out) -> BOOL {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(out) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Watches for the box `show` puts up on this thread, notes where it stands and presses OK.
BoxSeen watch_box(HWND other, const std::function<void()>& show) {
  BoxSeen seen;
  const DWORD thread = GetCurrentThreadId();
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + kBoxWait;
    HWND box = nullptr;
    while (box == nullptr && std::chrono::steady_clock::now() < until) {
      box = box_of(thread);
      if (box == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (box == nullptr) return;
    seen.appeared = true;
    seen.owner = GetWindow(box, GW_OWNER);
    seen.other_enabled = IsWindowEnabled(other) != FALSE;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  show();
  watcher.join();
  return seen;
}

struct BoxCase {
  const char* name;
  bool own_window;
  bool question;
};

class DialogOwnerTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(DialogOwnerTest, TheBoxBelongsToOurWindowOrNoneAndLeavesTheOtherProgramEnabled) {
  register_class();
  // The installer window first; then the player turns to the other program.
  HWND own = GetParam().own_window ? make_window(L"Kestrune Installer") : nullptr;
  ASSERT_EQ(own != nullptr, GetParam().own_window);
  OtherProgram other;
  ASSERT_NE(other.window(), nullptr);
  bool answer = false;
  const BoxSeen seen = watch_box(other.window(), [&] {
    if (GetParam().question) {
      answer = ask_ok_cancel("Stop the installation?", true);
    } else {
      show_error("The folder is not empty.", true);
    }
  });
  ASSERT_TRUE(seen.appeared);
  EXPECT_EQ(seen.owner, own);
  EXPECT_TRUE(seen.other_enabled);
  if (GetParam().question) {
    EXPECT_TRUE(answer);
  }
  if (own != nullptr) {
    EXPECT_TRUE(IsWindowEnabled(own));
    DestroyWindow(own);
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, DialogOwnerTest,
                         ::testing::Values(BoxCase{"ErrorOverOurWindow", true, false},
                                           BoxCase{"QuestionWithoutWindow", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn::installer
