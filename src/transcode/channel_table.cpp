#include "transcode/channel_table.h"

#include <algorithm>
#include <utility>

namespace flipenc {

ChannelTable::~ChannelTable() {
  closeAll();
}

ChannelTable::FileChannel* ChannelTable::find(int number) {
  return const_cast<FileChannel*>(std::as_const(*this).find(number));
}

const ChannelTable::FileChannel* ChannelTable::find(int number) const {
  if (number < 1 || number > kMaxChannel) return nullptr;
  // Numbers start at 1 and slots at 0, so channel 254 is slot 253.
  const FileChannel& channel = channels_[static_cast<std::size_t>(number - 1)];
  return channel.input || channel.output ? &channel : nullptr;
}

ChannelResult ChannelTable::open(int number, const std::string& name) {
  if (number < 1 || number > kMaxChannel || find(number)) return ChannelResult::InvalidCall;
  OpenedInput input = fileSystem_.openInput(name);
  if (!input.handle) {
    lastRefusal_ = input.refusal;
    return ChannelResult::OpenFailed;
  }
  FileChannel& channel = channels_[static_cast<std::size_t>(number - 1)];
  channel.input = std::move(input.handle);
  channel.sizeAtOpen = input.size;
  channel.inheritance = std::move(input.inheritance);
  return ChannelResult::Ok;
}

ChannelResult ChannelTable::openBeside(int number, int inputNumber, const std::string& leaf,
                                       NameChosenBy chosenBy) {
  const FileChannel* beside = find(inputNumber);
  if (number < 1 || number > kMaxChannel || find(number) || !beside || !beside->input) {
    return ChannelResult::InvalidCall;
  }
  OpenedReplacement opened = beside->input->openReplacementBeside(leaf, chosenBy);
  if (!opened.output) {
    lastRefusal_ = opened.refusal;
    return ChannelResult::OpenFailed;
  }
  channels_[static_cast<std::size_t>(number - 1)].output = std::move(opened.output);
  return ChannelResult::Ok;
}

ChannelResult ChannelTable::read(int number, std::uint8_t* buffer, std::int64_t& count) {
  FileChannel* channel = find(number);
  if (!channel) return ChannelResult::InvalidCall;
  const std::int64_t wanted = std::max<std::int64_t>(count, 0);
  // An output gives nothing back; a read error delivers nothing.
  std::int64_t got = 0;
  if (channel->input && wanted > 0) {
    // A negative result counts as 0; otherwise the fill below would start before buffer and
    // position would move back.
    got = std::max<std::int64_t>(channel->input->read({buffer, std::size_t(wanted)}), 0);
  }
  // With 8 bytes wanted and 5 read, bytes 5 to 7 become zero, and count and position take 5.
  std::fill(buffer + got, buffer + wanted, std::uint8_t{0});
  channel->position += got;
  count = got;
  return ChannelResult::Ok;
}

ChannelResult ChannelTable::write(int number, const std::uint8_t* data, std::int64_t count) {
  FileChannel* channel = find(number);
  if (!channel || count < 0) return ChannelResult::InvalidCall;
  if (!channel->output || !channel->output->write({data, std::size_t(count)})) {
    return ChannelResult::IoFailed;
  }
  channel->position += count;
  return ChannelResult::Ok;
}

int ChannelTable::atEnd(int number) const {
  const FileChannel* channel = find(number);
  if (!channel) return 1;
  // An output's sizeAtOpen stays 0, so it is at its end from the start, as an empty input is.
  return channel->position >= channel->sizeAtOpen ? -1 : 0;
}

std::int64_t ChannelTable::remaining(int number) const {
  const FileChannel* channel = find(number);
  if (!channel) return 0;
  return std::max<std::int64_t>(channel->sizeAtOpen - channel->position, 0);
}

Inheritance ChannelTable::inheritance(int number) const {
  const FileChannel* channel = find(number);
  return channel ? channel->inheritance : Inheritance{};
}

ChannelResult ChannelTable::commit(int number) {
  FileChannel* channel = find(number);
  if (!channel || !channel->output) return ChannelResult::InvalidCall;
  const Refusal why = channel->output->commit();
  if (why == Refusal::None) return ChannelResult::Ok;
  lastRefusal_ = why;
  return ChannelResult::IoFailed;
}

ChannelResult ChannelTable::closeAll() {
  // Assigning an empty channel destroys the handles it held and resets its position; on a closed
  // slot it changes nothing.
  for (FileChannel& channel : channels_) channel = FileChannel{};
  return ChannelResult::Ok;
}

}  // namespace flipenc
