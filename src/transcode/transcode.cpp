#include "transcode/transcode.h"

#include <algorithm>
#include <memory>
#include <new>

#include "transcode/names.h"

namespace flipenc {

namespace {

// Writes prefix and then the complemented rest of channel 1, from inputStart
// on, to a new content for outputName beside the input, and commits it only
// when all of it got through. The file system refuses an output that would
// be the input itself; an output takes what its input hands on: a new one
// is no more open to others, and a file from elsewhere stays marked so.
void writeOutput(ChannelTable& table, std::int64_t inputStart, const RuleName& rules,
                 const std::string& outputName, NameChosenBy chosenBy,
                 std::span<const std::uint8_t> prefix) {
  // The rules never change the folder: the output's own name follows it.
  const std::string leaf = outputName.substr(rules.folder.size());
  if (table.openBeside(kOutputChannel, kInputChannel, leaf, chosenBy) != ChannelResult::Ok) {
    return;
  }
  const bool prefixWritten =
      table.write(kOutputChannel, prefix.data(), std::int64_t(prefix.size())) == ChannelResult::Ok;
  if (prefixWritten && copyComplemented(table, inputStart)) table.commit(kOutputChannel);
}

// The kernel copies between the page cache and a page-aligned buffer fastest.
constexpr std::size_t kBlockAlignment = 4096;

// Where memory is short the copy goes on in smaller blocks from here: the
// copy never depends on an allocation that can fail.
constexpr std::size_t kFallbackBlockSize = std::size_t{64} << 10;
alignas(kBlockAlignment) std::uint8_t g_fallbackBlock[kFallbackBlockSize];

// The copy's block: kCopyBlockSize bytes from the heap, or the fallback.
class CopyBlock {
 public:
  CopyBlock()
      : heap_(static_cast<std::uint8_t*>(
            ::operator new[](kCopyBlockSize, std::align_val_t{kBlockAlignment}, std::nothrow))) {}
  ~CopyBlock() {
    if (heap_ != nullptr) ::operator delete[](heap_, std::align_val_t{kBlockAlignment});
  }
  CopyBlock(const CopyBlock&) = delete;
  CopyBlock& operator=(const CopyBlock&) = delete;

  std::uint8_t* data() const { return heap_ != nullptr ? heap_ : g_fallbackBlock; }
  std::int64_t size() const {
    return std::int64_t(heap_ != nullptr ? kCopyBlockSize : kFallbackBlockSize);
  }

 private:
  std::uint8_t* heap_;
};

}  // namespace

// Wider vectors where the processor has them: the compiler builds the loop
// once per target and the loader picks one. Only ELF can pick at load time.
#if defined(__x86_64__) && defined(__ELF__)
#define FLIPENC_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FLIPENC_VECTOR_CLONES
#endif

FLIPENC_VECTOR_CLONES void complementBlock(std::span<std::uint8_t> block) {
  // A plain loop: the compiler turns it into vector instructions.
  for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(~b);
}

bool copyComplemented(ChannelTable& table, std::int64_t inputStart) {
  const CopyBlock block;
  const std::int64_t blockSize = block.size();
  std::int64_t nextSize = blockSize - inputStart % blockSize;
  while (table.atEnd(kInputChannel) == 0) {
    const std::int64_t wanted = std::min(nextSize, table.remaining(kInputChannel));
    nextSize = blockSize;
    std::int64_t count = wanted;
    table.read(kInputChannel, block.data(), count);
    // A read that falls short of the size measured at open means the input
    // shrank or failed: what was copied is not the whole file.
    if (count != wanted) return false;
    complementBlock({block.data(), std::size_t(count)});
    if (table.write(kOutputChannel, block.data(), count) != ChannelResult::Ok) return false;
  }
  return table.atEnd(kInputChannel) == -1;
}

namespace {

void encodeFile(ChannelTable& table, const std::string& name, const RuleName& rules) {
  if (table.open(kInputChannel, name) != ChannelResult::Ok) return;
  writeOutput(table, 0, rules, encodedName(rules), NameChosenBy::InputName,
              makeExtensionHeader(rules));
}

void decodeFile(ChannelTable& table, const std::string& name, const RuleName& rules) {
  if (table.open(kInputChannel, name) != ChannelResult::Ok) return;
  ExtensionHeader header{};
  // Bytes a short file cannot give stay zero; a read error writes nothing.
  const std::int64_t expected =
      std::min<std::int64_t>(std::int64_t(header.size()), table.remaining(kInputChannel));
  std::int64_t count = std::int64_t(header.size());
  table.read(kInputChannel, header.data(), count);
  if (count != expected) return;
  // The header chose the output's name.
  writeOutput(table, count, rules, decodedName(rules, header), NameChosenBy::InputContent, {});
}

}  // namespace

void transcodeFile(ChannelTable& table, const std::string& name) {
  // Asked once: the name's rules choose the run and name the output.
  const RuleName rules = table.fileSystem().ruleName(name);
  if (chooseRunMode(rules) == RunMode::Decode) {
    decodeFile(table, name, rules);
  } else {
    encodeFile(table, name, rules);
  }
}

}  // namespace flipenc
