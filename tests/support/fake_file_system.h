// An in-memory file system for the transcoder's tests, with switches for the
// faults a real disk can show.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transcode/file_system.h"

namespace flipenc::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeFileSystem : public FileSystem {
 public:
  using FileMap = std::map<std::string, Bytes>;
  FileMap files;
  // Names that reach another file: alias -> file name (hard or symbolic links).
  std::map<std::string, std::string> links;
  // A file's permission bits; kNewFilePermissions when not listed.
  std::map<std::string, Permissions> permissions;
  // A file's mark of the web; none when not listed.
  std::map<std::string, std::string> webMarks;
  // Names whose existing file may not be written.
  std::vector<std::string> readOnly;
  // A file's reads end (as if it shrank) after this many bytes.
  std::map<std::string, std::int64_t> deliverOnly;
  // A file's reads fail after this many bytes.
  std::map<std::string, std::int64_t> readErrorAfter;
  // Writes fail once an output holds this many bytes (a full disk).
  std::int64_t diskSpace = INT64_MAX;
  bool failCommit = false;  // a commit's flush fails
  // Inputs that someone other than the runner could have written: a name
  // that one of them chooses by its content takes only a free name.
  std::vector<std::string> writableByOthers;
  int openReplacements = 0;  // outputs opened
  int openHandles = 0;

  std::string resolve(const std::string& name) const {
    auto link = links.find(name);
    return link == links.end() ? name : link->second;
  }

  OpenedInput openInput(const std::string& name) override {
    const std::string real = resolve(name);
    auto file = files.find(real);
    if (file == files.end()) return OpenedInput::refused(Refusal::Missing);
    Inheritance inheritance;
    if (auto listed = permissions.find(real); listed != permissions.end()) {
      inheritance.permissions = listed->second;
    }
    if (auto mark = webMarks.find(real); mark != webMarks.end()) inheritance.webMark = mark->second;
    auto handle =
        std::make_unique<Reader>(*this, name, file->second, inheritance,
                                 limitFor(deliverOnly, real), limitFor(readErrorAfter, real));
    return {std::move(handle), std::int64_t(file->second.size()), inheritance};
  }

 private:
  static std::int64_t limitFor(const std::map<std::string, std::int64_t>& limits,
                               const std::string& name) {
    auto limit = limits.find(name);
    return limit == limits.end() ? INT64_MAX : limit->second;
  }

  bool listed(const std::vector<std::string>& names, const std::string& name) const {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // A kept output carries from's mark; one that did not exist takes from's
  // permissions, one that did keeps its own.
  OpenedReplacement openReplacement(const std::string& input, const std::string& leaf,
                                    NameChosenBy chosenBy, const Inheritance& from) {
    if (leaf.empty() || leaf.find('/') != std::string::npos) {
      return OpenedReplacement::refused(Refusal::UnusableName);
    }
    // Beside the input's name, where its last part was found.
    const std::string real = resolve(input.substr(0, input.rfind('/') + 1) + leaf);
    if (real == resolve(input)) return OpenedReplacement::refused(Refusal::OpenInput);
    if (listed(readOnly, real)) return OpenedReplacement::refused(Refusal::NotWritable);
    if (chosenBy == NameChosenBy::InputContent && listed(writableByOthers, resolve(input)) &&
        files.contains(real)) {
      return OpenedReplacement::refused(Refusal::PickedByOthers);
    }
    ++openReplacements;
    return {std::make_unique<Writer>(*this, real, from), Refusal::None};
  }

  class Reader : public InputFile {
   public:
    Reader(FakeFileSystem& fs, std::string name, const Bytes& data, Inheritance inheritance,
           std::int64_t deliverable, std::int64_t errorAt)
        : fs_(fs),
          name_(std::move(name)),
          data_(data),
          inheritance_(std::move(inheritance)),
          deliverable_(deliverable),
          errorAt_(errorAt) {
      ++fs_.openHandles;
    }
    ~Reader() override { --fs_.openHandles; }
    std::int64_t read(std::span<std::uint8_t> buffer) override {
      if (position_ >= errorAt_) return -1;
      const std::int64_t end = std::min({std::int64_t(data_.size()), deliverable_, errorAt_,
                                         position_ + std::int64_t(buffer.size())});
      const std::int64_t count = std::max<std::int64_t>(end - position_, 0);
      std::copy_n(data_.begin() + position_, count, buffer.begin());
      position_ += count;
      return count;
    }
    OpenedReplacement openReplacementBeside(const std::string& leaf,
                                            NameChosenBy chosenBy) override {
      return fs_.openReplacement(name_, leaf, chosenBy, inheritance_);
    }

   private:
    FakeFileSystem& fs_;
    std::string name_;  // as typed
    const Bytes& data_;
    Inheritance inheritance_;
    std::int64_t deliverable_;
    std::int64_t errorAt_;
    std::int64_t position_ = 0;
  };

  // Stages in memory; only commit touches files.
  class Writer : public StagedOutput {
   public:
    Writer(FakeFileSystem& fs, std::string target, Inheritance from)
        : fs_(fs), target_(std::move(target)), from_(std::move(from)) {
      ++fs_.openHandles;
    }
    ~Writer() override { --fs_.openHandles; }
    bool write(std::span<const std::uint8_t> data) override {
      if (finished_ || failed_) return false;
      const std::int64_t room =
          std::max<std::int64_t>(fs_.diskSpace - std::int64_t(staged_.size()), 0);
      const std::size_t taken = std::min<std::size_t>(data.size(), std::size_t(room));
      staged_.insert(staged_.end(), data.begin(), data.begin() + std::ptrdiff_t(taken));
      failed_ = taken != data.size();
      return !failed_;
    }
    Refusal commit() override {
      if (finished_) return Refusal::Finished;
      finished_ = true;
      if (failed_) return Refusal::WriteFailed;
      if (fs_.failCommit) return Refusal::FlushFailed;
      if (!fs_.files.contains(target_)) fs_.permissions[target_] = from_.permissions;
      if (from_.webMark) {
        fs_.webMarks[target_] = *from_.webMark;
      } else {
        fs_.webMarks.erase(target_);
      }
      fs_.files[target_] = staged_;
      return Refusal::None;
    }
    void discard() override { finished_ = true; }

   private:
    FakeFileSystem& fs_;
    std::string target_;
    Inheritance from_;
    Bytes staged_;
    bool failed_ = false;    // a write failed
    bool finished_ = false;  // committed, discarded, or refused to commit
  };
};

}  // namespace flipenc::testing
