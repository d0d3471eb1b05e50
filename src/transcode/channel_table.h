// Numbered binary file channels. A channel reads or writes at its own
// position and remembers the file's size when it was opened: the end-of-file
// test looks at nothing else, so bytes added to a file later are never read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "transcode/file_system.h"

namespace flipenc {

enum class ChannelResult { Ok = 0, InvalidCall = 1, OpenFailed = 2, IoFailed = 3 };

constexpr int kMaxChannel = 254;
constexpr int kInputChannel = 1;
constexpr int kOutputChannel = 2;

class ChannelTable {
 public:
  explicit ChannelTable(FileSystem& fileSystem) : fileSystem_(fileSystem) {}
  // Closes what is still open, as closeAll does.
  ~ChannelTable();
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;

  // Opens the existing file name for reading under number.
  ChannelResult open(int number, const std::string& name);

  // Opens under number a new content for leaf, a name in the folder where
  // the input open under inputNumber was found (InputFile::
  // openReplacementBeside); it takes the name only by commit. An output
  // channel is written, never read.
  ChannelResult openBeside(int number, int inputNumber, const std::string& leaf,
                           NameChosenBy chosenBy);

  // Reads up to count bytes; count becomes the number read. The bytes of
  // buffer[0, count) that a short read cannot deliver are set to zero.
  ChannelResult read(int number, std::uint8_t* buffer, std::int64_t& count);

  ChannelResult write(int number, const std::uint8_t* data, std::int64_t count);

  // -1 at the end of the file, 0 before it, 1 when no channel is open under number.
  int atEnd(int number) const;

  // Bytes between the position and the size at open; 0 when not open or past it.
  std::int64_t remaining(int number) const;

  // What the file open under number hands on to a file made from it.
  Inheritance inheritance(int number) const;

  // Gives an output channel's content the target's name
  // (StagedOutput::commit). IoFailed when it does not: a write failed, or a
  // step of the commit did. The channel stays open, its output finished,
  // until closeAll.
  ChannelResult commit(int number);

  // Why the last open or commit that failed for a reason of the file
  // system's did; None before any did.
  Refusal lastRefusal() const { return lastRefusal_; }

  // Closes every open channel, in ascending order; an output not committed
  // is discarded. Always Ok.
  ChannelResult closeAll();

  // The file system the channels open on, for what it says about names.
  FileSystem& fileSystem() const { return fileSystem_; }

 private:
  // Open exactly while it holds an input or an output.
  struct FileChannel {
    std::unique_ptr<InputFile> input;      // a Read channel's file
    std::unique_ptr<StagedOutput> output;  // an output channel's content
    std::int64_t sizeAtOpen = 0;
    std::int64_t position = 0;
    Inheritance inheritance;  // what a Read channel's file hands on
  };

  FileChannel* find(int number);
  const FileChannel* find(int number) const;

  FileSystem& fileSystem_;
  Refusal lastRefusal_ = Refusal::None;
  std::array<FileChannel, kMaxChannel> channels_{};
};

}  // namespace flipenc
