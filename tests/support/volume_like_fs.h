// A file system whose volume is another kind than the one the tests run on: a USB drive's FAT32
// or exFAT (no hard links, FAT's 4 GiB file limit), which this machine cannot mount.
#pragma once

#include "platform/fs.h"

namespace kvn::test {

class VolumeLikeFs : public FileSystemWrapper {
 public:
  VolumeLikeFs(FileSystem& target, VolumeTraits traits)
      : FileSystemWrapper(target), traits_(std::move(traits)) {}

  FsResult<VolumeTraits> volume_traits(const std::string&) override { return traits_; }
  // What such a volume answers to a second name for a file.
  FsStatus hard_link(const std::string&, const std::string&) override {
    return std::unexpected(OsError{.code = 1, .text = "the volume has no hard links"});
  }

 private:
  VolumeTraits traits_;
};

// The volumes as their systems name them.
inline VolumeTraits fat32_volume() {
  return traits_of_volume("FAT32", false);
}
inline VolumeTraits exfat_volume() {
  return traits_of_volume("exFAT", false);
}

}  // namespace kvn::test
