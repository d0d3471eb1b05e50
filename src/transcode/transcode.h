// Encoding and decoding one file through channel 1 (input) and channel 2
// (output). Both channels stay open for the caller to close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transcode/channel_table.h"

namespace flipenc {

// Bytes moved per read and write of the body copy: large, since each system
// call costs about as much as copying a few kilobytes.
constexpr std::size_t kCopyBlockSize = std::size_t{1024} * 1024;

// Replaces every byte by 255 minus it, in place.
void complementBlock(std::span<std::uint8_t> block);

// Copies channel 1 from its position up to its size at open into channel 2,
// complemented. inputStart is channel 1's position; the first block is cut
// short by it so that every later read starts on a block boundary of the
// input file, where the kernel copies fastest. True when every byte was read
// and written.
bool copyComplemented(ChannelTable& table, std::int64_t inputStart = 0);

// Encodes the file name, or decodes it when its name says so, through the
// table's channels and its file system.
void transcodeFile(ChannelTable& table, const std::string& name);

}  // namespace flipenc
