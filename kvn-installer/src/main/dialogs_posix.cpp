// Without a desktop message box, the question goes to the terminal the program was started
// from; with no terminal there is nobody to answer, which counts as Cancel.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "main/dialogs.h"

namespace kvn::installer {

bool ask_ok_cancel(const std::string& text) {
  if (::isatty(STDIN_FILENO) == 0) return false;
  std::cerr << "Kestrune Installer: " << text << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

void show_error(const std::string& text) {
  std::cerr << "Kestrune Installer: " << text << '\n';
}

}  // namespace kvn::installer
