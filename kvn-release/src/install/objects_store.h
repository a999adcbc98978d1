// The file objects under objects/: what key and length a manifest file entry stands for,
// whether its object is already on disk, and how a finished build file becomes that object.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "error.h"
#include "install/layout.h"
#include "manifest/manifest.h"
#include "platform/fs.h"

namespace kvn {

// (body digest, prefix length). The prefix length is taken from the hex text, so that a key
// and the bytes the build writes can never disagree.
ObjectKey object_key(const FileEntry& entry);
// Prefix length plus body size: the length of the file on disk.
std::uint64_t object_length(const FileEntry& entry);

// A plain file at the key's path (links not followed) of exactly `expected_length` bytes.
// Never reads the content; a failed lookup counts as absent.
bool object_present(FileSystem& fs, std::string_view root, const ObjectKey& key,
                    std::uint64_t expected_length);

// Folders under objects/ that gained entries which may not be on the disk yet. A folder sync
// costs a journal commit, so a build syncs each folder once per batch rather than after every
// object it publishes; nothing refers to an object before the build that published it has
// returned. Safe to add to from several threads.
class UnsyncedFolders {
 public:
  void add(const std::string& dir);
  // Whether `dir` was added before in this build, synced or not: it was made or found a real
  // folder then, and need not be looked up again for every object it takes.
  bool seen(const std::string& dir);
  // Syncs every folder added so far, objects/, which holds those of them that are new, and the
  // root, which holds objects/;
  // Io diag::kObjectFoldersNotSynced when a sync fails.
  Status sync(FileSystem& fs, std::string_view root);

 private:
  std::mutex mu_;
  std::set<std::string> dirs_;
  std::set<std::string> seen_;
};

// How a build file was created.
enum class BuildFileMode {
  Writable,  // made read-only when it is published
  ReadOnly,  // read-only since its creation (FileSystem::create_file_read_only)
};

// Moves the durable, verified `build_file` into place as the read-only object `key`, and adds
// its folder to `unsynced`: the new folder entry is durable once that has been synced. When the
// object turns out to be present already, the build file is deleted instead. On failure the
// build file is left to the caller.
Status publish_object(FileSystem& fs, std::string_view root, const std::string& build_file,
                      BuildFileMode mode, const ObjectKey& key, std::uint64_t length,
                      UnsyncedFolders& unsynced);

}  // namespace kvn
