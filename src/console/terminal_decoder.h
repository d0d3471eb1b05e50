// Turns the bytes a terminal sends for keys into console input records: one
// key-down record per key, with the character, virtual key, scan code and
// modifier state that the Windows console would report for it, the release
// of Alt where it ends an Alt+keypad composition, and focus and mouse
// records for the terminal's reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "console/console_platform.h"

namespace flipenc {

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void emit(const InputRecord& record) = 0;
};

// Incremental: a sequence split across reads is completed by the next feed.
// A sequence that stays incomplete is resolved by flush, which the caller
// runs once it knows no more bytes of it are coming; that is how a lone ESC
// becomes the Esc key, and how Alt held for keypad digits is let go.
// Unknown and malformed sequences are dropped.
// Fixed memory: never allocates.
class TerminalDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes, RecordSink& sink);
  void flush(RecordSink& sink);
  bool hasPending() const { return size_ != 0 || altComposing_; }

  // The longest sequence kept pending; a longer one is malformed.
  static constexpr std::size_t kMaxPending = 64;

 private:
  void decodePending(bool final, RecordSink& sink);

  std::array<std::uint8_t, kMaxPending> pending_{};
  std::size_t size_ = 0;
  bool skipping_ = false;      // inside the body of an overlong sequence
  bool altComposing_ = false;  // Alt held for keypad digits, not yet let go
};

}  // namespace flipenc
