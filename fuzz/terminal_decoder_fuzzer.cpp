// Arbitrary terminal bytes, cut into arbitrary reads: the decoder never
// crashes, never reads or writes out of bounds, consumes every byte once
// flushed, and gives the same records however the bytes were cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "console/terminal_decoder.h"
#include "console/us_keyboard.h"
#include "fuzz_check.h"

namespace {

using flipenc::InputRecord;

// The largest read the tests cut: longer than the decoder's pending room.
constexpr std::size_t kMaxRead = 2 * flipenc::TerminalDecoder::kMaxPending;

bool sameRecord(const InputRecord& a, const InputRecord& b) {
  const auto& x = a.keyEvent;
  const auto& y = b.keyEvent;
  return a.eventType == b.eventType && x.bKeyDown == y.bKeyDown &&
         x.wRepeatCount == y.wRepeatCount && x.wVirtualKeyCode == y.wVirtualKeyCode &&
         x.wVirtualScanCode == y.wVirtualScanCode && x.character == y.character &&
         x.dwControlKeyState == y.dwControlKeyState;
}

class Collector : public flipenc::RecordSink {
 public:
  void emit(const InputRecord& record) override {
    // Terminal input yields key presses, the release of Alt, focus and mouse
    // reports, nothing else.
    if (record.eventType == flipenc::kKeyEvent) {
      const auto& key = record.keyEvent;
      FUZZ_CHECK(key.wRepeatCount == 1);
      FUZZ_CHECK(key.bKeyDown == 1 ||
                 (key.bKeyDown == 0 && key.wVirtualKeyCode == flipenc::kVkMenu &&
                  key.dwControlKeyState == 0));
    } else {
      FUZZ_CHECK(record.eventType == flipenc::kMouseEvent ||
                 record.eventType == flipenc::kFocusEvent);
    }
    records.push_back(record);
  }
  std::vector<InputRecord> records;
};

std::vector<InputRecord> decodeWhole(std::span<const std::uint8_t> bytes) {
  flipenc::TerminalDecoder decoder;
  Collector sink;
  decoder.feed(bytes, sink);
  decoder.flush(sink);
  FUZZ_CHECK(!decoder.hasPending());
  return sink.records;
}

// Cuts bytes into reads of the given sizes (the last read takes the rest).
// With flushEachRead the decoder is flushed after every read, as when each
// read is followed by a quiet interval.
std::vector<InputRecord> decodeInReads(std::span<const std::uint8_t> bytes,
                                       const std::vector<std::size_t>& reads, bool flushEachRead) {
  flipenc::TerminalDecoder decoder;
  Collector sink;
  std::size_t next = 0;
  while (!bytes.empty()) {
    const std::size_t size =
        next < reads.size() ? std::min(reads[next++], bytes.size()) : bytes.size();
    decoder.feed(bytes.first(size), sink);
    bytes = bytes.subspan(size);
    if (flushEachRead) {
      decoder.flush(sink);
      FUZZ_CHECK(!decoder.hasPending());
    }
  }
  decoder.flush(sink);
  FUZZ_CHECK(!decoder.hasPending());
  return sink.records;
}

bool sameRecords(const std::vector<InputRecord>& a, const std::vector<InputRecord>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameRecord);
}

// Plain ASCII without ESC: one key press per byte, carrying that byte.
void checkPlainText(std::span<const std::uint8_t> bytes, const std::vector<InputRecord>& records) {
  const bool plain =
      std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80 && b != 0x1B; });
  if (!plain) return;
  FUZZ_CHECK(records.size() == bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    FUZZ_CHECK(records[i].eventType == flipenc::kKeyEvent);
    // NUL is Ctrl+Space, which has the space character.
    const std::uint8_t expected = bytes[i] == 0 ? ' ' : bytes[i];
    FUZZ_CHECK(std::uint8_t(records[i].keyEvent.character) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // The terminal's bytes come first; what is left chooses the read sizes.
  const std::vector<std::uint8_t> bytes = provider.ConsumeBytes<std::uint8_t>(
      provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes()));
  std::vector<std::size_t> reads;
  while (provider.remaining_bytes() > 0) {
    reads.push_back(provider.ConsumeIntegralInRange<std::size_t>(0, kMaxRead));
  }

  const std::vector<InputRecord> whole = decodeWhole(bytes);
  checkPlainText(bytes, whole);
  FUZZ_CHECK(sameRecords(decodeInReads(bytes, reads, false), whole));
  decodeInReads(bytes, reads, true);
  return 0;
}
