// The writing side of the child report (child_report.h), for the stand-in programs that tell how
// they were started. Header-only: those programs link nothing of the project, and the PowerShell
// stand-in is built for Windows alone.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::test {

// Hex of a text's bytes, as the report carries every text.
inline std::string report_hex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

#ifdef _WIN32
inline std::string report_utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// What a standard handle (STD_OUTPUT_HANDLE, ...) is: "device", "file", "pipe", "other", or
// "none" when there is none.
inline std::string report_handle_kind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "device";
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "other";
  }
}
#endif

// The last line of every report: a reader takes a report only once this is there, so it never
// parses a report that is still being written or was caught half-replaced.
inline constexpr std::string_view kReportEnd = "end=report\n";

class ChildReportWriter {
 public:
  // A text (UTF-8), carried as hex.
  void text(std::string_view key, std::string_view value) { line(key, report_hex(value)); }
  // A variable as "env:NAME", "unset" when it is not set.
  void variable(std::string_view name, const std::optional<std::string>& value) {
    line("env:" + std::string(name), value ? report_hex(*value) : "unset");
  }
  // A plain word.
  void word(std::string_view key, std::string_view value) { line(key, value); }

  // Writes the report under another name, then renames it: the test reads it as soon as it
  // appears, so it is there whole or not at all.
  void write(const std::filesystem::path& path) const {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text_ << kReportEnd;
    }
#ifdef _WIN32
    MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
#endif
  }

 private:
  void line(std::string_view key, std::string_view value) {
    text_.append(key).append("=").append(value).append("\n");
  }

  std::string text_;
};

}  // namespace kvn::test
