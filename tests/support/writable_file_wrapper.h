// A forwarding base for the files the test file systems hand out, as FileSystemWrapper is for the
// file systems themselves: a wrapper overrides only the calls it watches (FaultFs's and
// PowerLossFs's files watch write and sync) and the rest go to the real file unchanged.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/fs.h"

namespace kvn::test {

class WritableFileWrapper : public WritableFile {
 public:
  WritableFileWrapper(std::string path, std::unique_ptr<WritableFile> inner)
      : path_(std::move(path)), inner_(std::move(inner)) {}
  FsStatus write(ByteView data) override { return inner_->write(data); }
  FsStatus sync() override { return inner_->sync(); }
  FsStatus start_writeout() override { return inner_->start_writeout(); }
  FsStatus close() override { return inner_->close(); }

 protected:
  const std::string& path() const { return path_; }
  WritableFile& inner() { return *inner_; }

 private:
  std::string path_;
  std::unique_ptr<WritableFile> inner_;
};

}  // namespace kvn::test
