// A file system for tests that plays another account racing a removal: at the first entry it is
// asked to remove, it moves `folder` aside and puts a link to `target` in its place, then removes
// what it was asked to. A removal that goes by path text from then on goes through the link and
// deletes what `target` holds; one that walks down from open folders never reaches it. POSIX
// only (links).
#pragma once

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace kvn::test {

class LinkSwapFs : public FileSystemWrapper {
 public:
  LinkSwapFs(std::string folder, std::string target, FileSystem& inner = FileSystem::native())
      : FileSystemWrapper(inner), folder_(std::move(folder)), target_(std::move(target)) {}

  // Whether the swap has happened.
  bool swapped() const { return swapped_; }

  FsStatus remove_file(const std::string& path) override {
    swap_once();
    return target().remove_file(path);
  }
  FsStatus remove_directory(const std::string& path) override {
    swap_once();
    return target().remove_directory(path);
  }
  FsStatus remove_beneath(OpenFolder& parent, const std::string& name, bool folder) override {
    swap_once();
    return target().remove_beneath(parent, name, folder);
  }

 private:
  void swap_once() {
    if (swapped_) return;
    swapped_ = true;
    std::filesystem::rename(folder_, folder_ + ".moved-aside");
    std::filesystem::create_directory_symlink(target_, folder_);
  }

  std::string folder_;
  std::string target_;
  bool swapped_ = false;
};

}  // namespace kvn::test
