// Console services of a run: the input mode at start, the wait for a key
// press at the end of a run with a file name, and the beep of a run without.
#pragma once

#include <atomic>
#include <cstdint>

#include "console/console_platform.h"

namespace flipenc {

// Milliseconds between two polls of the key pause (the Windows console's
// pump; a terminal sleeps until something arrives).
inline constexpr std::uint32_t kPollIntervalMs = 50;
inline constexpr std::uint32_t kBeepFrequencyHz = 1000;
inline constexpr std::uint32_t kBeepDurationMs = 250;

class ConsoleServices {
 public:
  explicit ConsoleServices(ConsolePlatform& platform) : platform_(platform) {}
  ConsoleServices(const ConsoleServices&) = delete;
  ConsoleServices& operator=(const ConsoleServices&) = delete;

  // Once at process start: keeps the input handle and turns on processed
  // input, so that Ctrl+C stays a control event and never reaches the pump.
  void prepareConsoleInput();
  // Returns once a key press, a composed character code or a close, log-off
  // or shut-down event has arrived. No time-out.
  void keyPause();
  // One beep of 1000 Hz for 250 ms.
  void soundBeep();

  // The pieces of the pause, open for the tests.

  // Drains pending input, then reads and clears the key-arrived flag.
  bool keyHit();
  // Drains every pending input record without waiting; the first call
  // registers the control handler's removal at exit, installs it, and
  // starts the platform's key wait.
  void pumpConsoleInput();
  // Whether a key-down event counts as a key press.
  bool yieldsKey(const KeyEventRecord& key) const;
  // Close, log-off and shut-down set the key-arrived flag and are handled;
  // everything else is declined untouched. Safe on any thread and inside a
  // signal handler: it touches nothing but the atomic flag.
  bool consoleControlHandler(std::uint32_t controlType);
  // Exit-time removal of the control handler, when it was installed.
  void removeControlHandler();

  std::uint32_t composeCode() const { return composeCode_; }
  bool handlerInstalled() const { return handlerInstalled_; }

 private:
  void handleKeyEvent(const KeyEventRecord& key);
  void releaseComposition();
  ControlHandler controlHandler();

  ConsolePlatform& platform_;
  ConsoleHandle input_ = nullptr;
  std::atomic<bool> keyArrived_{false};
  std::uint32_t composeCode_ = 0;
  bool handlerInstalled_ = false;

  static_assert(std::atomic<bool>::is_always_lock_free,
                "the control handler may run inside a signal handler");
};

// The process-wide console services, bound to the platform's console.
ConsoleServices& systemConsole();

}  // namespace flipenc
