// A fresh folder for one test, removed (without following links) when the test ends.
#pragma once

#include <optional>
#include <string>

namespace kvn::test {

class TempDir {
 public:
  TempDir();
  // Made in `base` instead of the system's folder for temporary files.
  explicit TempDir(const std::string& base);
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
// As read_text, for a file the test cannot go on without: one that cannot be opened throws.
std::string read_existing_text(const std::string& path);

// Removes a file, read-only or not, or an empty folder; a missing one is no error. Windows refuses
// to delete read-only files and a file's other hard links share its attributes, so there the
// removal goes through the platform layer, which deletes it and leaves the other links (objects)
// read-only.
void remove_file(const std::string& path);
// Removes a folder with everything in it, read-only files included, without following links.
void remove_all(const std::string& path);

// Sets a variable of this process's environment, or removes it when `value` is null. Windows
// has no empty variables: there an empty value removes it too.
void set_variable(const std::string& name, const char* value);
inline void set_variable(const std::string& name, const std::string& value) {
  set_variable(name, value.c_str());
}

// Whether two paths name the same file (hard links of one file).
bool same_file(const std::string& a, const std::string& b);

// Why this system cannot make symbolic links that read back as links, or nothing when it can.
// The Windows build's C++ runtime makes none, and wine shows none.
const std::optional<std::string>& symlinks_unavailable();

}  // namespace kvn::test

// Skips the running test where symbolic links cannot be made (see symlinks_unavailable).
#define KST_SKIP_WITHOUT_SYMLINKS() \
  if (const auto& kst_why = ::kvn::test::symlinks_unavailable(); kst_why) GTEST_SKIP() << *kst_why
