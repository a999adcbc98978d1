// A fresh folder for one test, removed (without following links) when the test ends.
#pragma once

#include <string>

namespace kvn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Small file helpers for tests.
void write_text(const std::string& path, std::string_view text);
std::string read_text(const std::string& path);

}  // namespace kvn::test
