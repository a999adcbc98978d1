/*
 * Plain text work on a copy that never asks the system, so the path need not exist.
 */
#include "folder_in_use.h"

#include <algorithm>

namespace kvn::host {

std::string normalize_path_text(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  // After the slash step, so "//?/C:/Games" loses its prefix too.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace kvn::host
