#include "transcoder/transcode.h"

#include <algorithm>
#include <vector>

#include "transcoder/names.h"

namespace flipenc {

namespace {

// Writes prefix and then the complemented rest of channel 1 to a new content
// for outputName, and marks it complete only when all of it got through. An
// output that would be the input itself is never opened.
void writeOutput(ChannelTable& table, FileSystem& fileSystem, const std::string& inputName,
                 const std::string& outputName, std::span<const std::uint8_t> prefix) {
  if (fileSystem.sameFile(inputName, outputName)) return;
  if (table.open(kOutputChannel, outputName, ChannelAccess::Replace) != ChannelResult::Ok) return;
  const bool prefixWritten =
      table.write(kOutputChannel, prefix.data(), std::int64_t(prefix.size())) == ChannelResult::Ok;
  if (prefixWritten && copyComplemented(table)) table.markComplete(kOutputChannel);
}

}  // namespace

void complementBlock(std::span<std::uint8_t> block) {
  // A plain loop: the compiler turns it into vector instructions.
  for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(~b);
}

bool copyComplemented(ChannelTable& table) {
  std::vector<std::uint8_t> block(kCopyBlockSize);
  while (table.atEnd(kInputChannel) == 0) {
    const std::int64_t wanted =
        std::min<std::int64_t>(std::int64_t(block.size()), table.remaining(kInputChannel));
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

void encodeFile(ChannelTable& table, FileSystem& fileSystem, const std::string& name) {
  if (table.open(kInputChannel, name, ChannelAccess::Read) != ChannelResult::Ok) return;
  const ExtensionHeader header = makeExtensionHeader(name);
  writeOutput(table, fileSystem, name, encodedName(name), header);
}

void decodeFile(ChannelTable& table, FileSystem& fileSystem, const std::string& name) {
  if (table.open(kInputChannel, name, ChannelAccess::Read) != ChannelResult::Ok) return;
  ExtensionHeader header{};
  // Bytes a short file cannot give stay zero; a read error writes nothing.
  const std::int64_t expected =
      std::min<std::int64_t>(std::int64_t(header.size()), table.remaining(kInputChannel));
  std::int64_t count = std::int64_t(header.size());
  table.read(kInputChannel, header.data(), count);
  if (count != expected) return;
  writeOutput(table, fileSystem, name, decodedName(name, header), {});
}

void transcodeFile(ChannelTable& table, FileSystem& fileSystem, const std::string& name) {
  if (chooseRunMode(name) == RunMode::Decode) {
    decodeFile(table, fileSystem, name);
  } else {
    encodeFile(table, fileSystem, name);
  }
}

}  // namespace flipenc
