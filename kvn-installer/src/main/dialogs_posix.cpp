// Without a desktop message box, the question goes to the terminal the program was started
// from. Started without one (the "Uninstall Kestrune" desktop entry runs with Terminal=false),
// a small window of its own asks instead, as a message box would; only when no window can be
// made either is there nobody to answer, which counts as Cancel.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "look/texts.h"
#include "main/dialogs.h"
#include "main/window_dialogs.h"

namespace kvn::installer {
namespace {

bool has_terminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string caption() {
  return std::string(installer::text(Text::WindowTitle, true)) + ": ";
}

}  // namespace

bool ask_ok_cancel(const std::string& text, bool english) {
  if (!has_terminal()) return ask_in_own_window(text, english, true).value_or(false);
  std::cerr << caption() << text << ' ' << installer::text(Text::TerminalChoice, english) << ' '
            << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = ascii_lower(answer);
  return answer == installer::text(Text::TerminalYes, english) ||
         answer == installer::text(Text::TerminalYesWord, english);
}

void show_error(const std::string& text, bool english) {
  std::cerr << caption() << text << '\n';
  if (!has_terminal()) (void)ask_in_own_window(text, english, false);
}

}  // namespace kvn::installer
