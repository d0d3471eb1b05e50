// Files on POSIX systems, behind the FileSystem interface. The tool uses one
// with the default staging; the tests build one of each.
#pragma once

#include <memory>

#include "transcode/file_system.h"

namespace flipenc {

// Where a replacement's content waits until it is committed.
enum class Staging {
  // An unnamed file (Linux's O_TMPFILE) where the file system has them,
  // else a hidden temporary name.
  Unnamed,
  // Always a hidden temporary name beside the output.
  Named,
};

struct OpenInputs;

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(Staging staging = Staging::Unnamed);
  ~PosixFileSystem() override;

  OpenedInput openInput(const std::string& name) override;

 private:
  Staging staging_;
  std::shared_ptr<OpenInputs> inputs_;  // the inputs open now; each input shares it
};

}  // namespace flipenc
