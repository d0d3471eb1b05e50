// The narrow interface between the console services and the platform's
// console. Each operation maps onto one Windows console call; the names and
// values of the records and constants are the Windows ones with a k prefix
// (kShiftPressed is SHIFT_PRESSED), so that this header can sit next to
// <windows.h>, whose macros would clash with the bare names.
//
// Implementations: console_platform_win32.cpp (the Windows console),
// console_platform_posix.cpp (a POSIX terminal on standard input);
// tests/support/fake_console_platform.h, a fake that feeds records.
#pragma once

#include <cstdint>

namespace flipenc {

// INPUT_RECORD event types.
inline constexpr std::uint16_t kKeyEvent = 0x0001;               // KEY_EVENT
inline constexpr std::uint16_t kMouseEvent = 0x0002;             // MOUSE_EVENT
inline constexpr std::uint16_t kWindowBufferSizeEvent = 0x0004;  // WINDOW_BUFFER_SIZE_EVENT
inline constexpr std::uint16_t kMenuEvent = 0x0008;              // MENU_EVENT
inline constexpr std::uint16_t kFocusEvent = 0x0010;             // FOCUS_EVENT

// KEY_EVENT_RECORD::dwControlKeyState bits.
inline constexpr std::uint32_t kRightAltPressed = 0x0001;   // RIGHT_ALT_PRESSED
inline constexpr std::uint32_t kLeftAltPressed = 0x0002;    // LEFT_ALT_PRESSED
inline constexpr std::uint32_t kRightCtrlPressed = 0x0004;  // RIGHT_CTRL_PRESSED
inline constexpr std::uint32_t kLeftCtrlPressed = 0x0008;   // LEFT_CTRL_PRESSED
inline constexpr std::uint32_t kShiftPressed = 0x0010;      // SHIFT_PRESSED
inline constexpr std::uint32_t kNumLockOn = 0x0020;         // NUMLOCK_ON
inline constexpr std::uint32_t kScrollLockOn = 0x0040;      // SCROLLLOCK_ON
inline constexpr std::uint32_t kCapsLockOn = 0x0080;        // CAPSLOCK_ON
inline constexpr std::uint32_t kEnhancedKey = 0x0100;       // ENHANCED_KEY

// Console input mode bit.
inline constexpr std::uint32_t kEnableProcessedInput = 0x0001;  // ENABLE_PROCESSED_INPUT

// Control types passed to the control handler.
inline constexpr std::uint32_t kCtrlCEvent = 0;         // CTRL_C_EVENT
inline constexpr std::uint32_t kCtrlBreakEvent = 1;     // CTRL_BREAK_EVENT
inline constexpr std::uint32_t kCtrlCloseEvent = 2;     // CTRL_CLOSE_EVENT
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;    // CTRL_LOGOFF_EVENT
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;  // CTRL_SHUTDOWN_EVENT

// The fields of KEY_EVENT_RECORD that the key test reads.
struct KeyEventRecord {
  std::int32_t bKeyDown = 0;  // nonzero for key down
  std::uint16_t wRepeatCount = 0;
  std::uint16_t wVirtualKeyCode = 0;
  std::uint16_t wVirtualScanCode = 0;
  char character = 0;  // uChar.AsciiChar: 0 when the key gives no character
  std::uint32_t dwControlKeyState = 0;
};

// INPUT_RECORD: keyEvent is meaningful only when eventType is kKeyEvent; the
// other event types carry nothing the services read.
struct InputRecord {
  std::uint16_t eventType = 0;
  KeyEventRecord keyEvent;
};

// A key-down record with repeat count 1: what one press of a key gives.
inline InputRecord keyDownRecord(std::uint16_t virtualKey, std::uint16_t scanCode, char character,
                                 std::uint32_t state) {
  InputRecord record;
  record.eventType = kKeyEvent;
  record.keyEvent.bKeyDown = 1;
  record.keyEvent.wRepeatCount = 1;
  record.keyEvent.wVirtualKeyCode = virtualKey;
  record.keyEvent.wVirtualScanCode = scanCode;
  record.keyEvent.character = character;
  record.keyEvent.dwControlKeyState = state;
  return record;
}

// The console control handler as the platform calls it:
// handler.function(handler.context, controlType), returning true when it
// handled the event and false to leave it to the platform's default
// handling. It only stores into an atomic flag, so it may run on the
// platform's own thread (Windows: the thread of SetConsoleCtrlHandler; wrap
// it in a BOOL WINAPI routine that reads a copy stored before installing) or
// inside a signal handler (POSIX).
struct ControlHandler {
  bool (*function)(void* context, std::uint32_t controlType) = nullptr;
  void* context = nullptr;
};

// A function run at normal process exit, with its context (atexit).
struct ExitHandler {
  void (*function)(void* context) = nullptr;
  void* context = nullptr;
};

// The console's standard input handle; null when there is none. Only the
// platform that gave it out knows what it stands for.
using ConsoleHandle = void*;

class ConsolePlatform {
 public:
  virtual ~ConsolePlatform() = default;

  // GetStdHandle(STD_INPUT_HANDLE).
  virtual ConsoleHandle stdInputHandle() = 0;
  // GetConsoleMode: false when the handle is not a console.
  virtual bool getConsoleMode(ConsoleHandle input, std::uint32_t& mode) = 0;
  // SetConsoleMode. The POSIX terminal applies only kEnableProcessedInput.
  virtual void setConsoleMode(ConsoleHandle input, std::uint32_t mode) = 0;
  // The start of the wait for a key, once, right before its first poll. A
  // terminal switches to reading single keys here; the Windows console
  // needs nothing.
  virtual void beginKeyWait(ConsoleHandle input) = 0;
  // PeekConsoleInputA with room for one record: true with the oldest pending
  // record copied, false when nothing is pending or the peek failed. Never
  // waits, and changes nothing that the caller could see.
  virtual bool peekInput(ConsoleHandle input, InputRecord& record) = 0;
  // ReadConsoleInputA with room for one record; called only right after a
  // peek showed one pending. Returns the count read.
  virtual std::uint32_t readInput(ConsoleHandle input, InputRecord& record) = 0;
  // SetConsoleCtrlHandler(routine, TRUE) / (routine, FALSE). Installed at
  // most once per process, removed at exit.
  virtual void installControlHandler(ControlHandler handler) = 0;
  virtual void removeControlHandler(ControlHandler handler) = 0;
  // MapVirtualKeyA(virtualKey, MAPVK_VK_TO_CHAR): the key's unshifted
  // character in the low 16 bits, 0 when it has none.
  virtual std::uint32_t virtualKeyChar(std::uint16_t virtualKey) = 0;
  // Between two polls of the pause: Sleep(milliseconds) on the Windows
  // console. A terminal sleeps until input or a signal arrives instead, and
  // waits milliseconds only for the rest of a key's unfinished sequence.
  virtual void sleep(std::uint32_t milliseconds) = 0;
  // Beep(frequency, milliseconds): returns when the tone is over.
  virtual void beep(std::uint32_t frequency, std::uint32_t milliseconds) = 0;
  // atexit: runs handler at normal process exit. Called at most once.
  virtual void registerAtExit(ExitHandler handler) = 0;
};

// The platform the process runs on; one per process.
ConsolePlatform& systemConsolePlatform();

}  // namespace flipenc
