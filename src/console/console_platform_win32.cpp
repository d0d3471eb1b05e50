// The Windows console under the console services: each operation is the one
// Windows call it is named after.
#include <windows.h>

#include <cstdlib>

#include "console/console_platform.h"

namespace flipenc {

namespace {

static_assert(kKeyEvent == KEY_EVENT && kMouseEvent == MOUSE_EVENT &&
              kWindowBufferSizeEvent == WINDOW_BUFFER_SIZE_EVENT && kMenuEvent == MENU_EVENT &&
              kFocusEvent == FOCUS_EVENT);
// Modifier bits pass through as one raw word, and the Alt, Ctrl and Shift tests in the key tables
// rely on equal values.
static_assert(kRightAltPressed == RIGHT_ALT_PRESSED && kLeftAltPressed == LEFT_ALT_PRESSED &&
              kRightCtrlPressed == RIGHT_CTRL_PRESSED && kLeftCtrlPressed == LEFT_CTRL_PRESSED &&
              kShiftPressed == SHIFT_PRESSED && kNumLockOn == NUMLOCK_ON &&
              kScrollLockOn == SCROLLLOCK_ON && kCapsLockOn == CAPSLOCK_ON &&
              kEnhancedKey == ENHANCED_KEY);
static_assert(kEnableProcessedInput == ENABLE_PROCESSED_INPUT);
static_assert(kCtrlCEvent == CTRL_C_EVENT && kCtrlBreakEvent == CTRL_BREAK_EVENT &&
              kCtrlCloseEvent == CTRL_CLOSE_EVENT && kCtrlLogoffEvent == CTRL_LOGOFF_EVENT &&
              kCtrlShutdownEvent == CTRL_SHUTDOWN_EVENT);

// Windows calls plain functions; these hold what they forward to. Each is
// set once, before the function that reads it is handed to Windows.
ControlHandler installedControlHandler;
ExitHandler exitHandler;

// Windows runs this on a thread of its own, alongside the one that polls for keys. TRUE ends the
// handling here; FALSE passes the event to the next handler, and for Ctrl+C the system's default
// one ends the process.
BOOL WINAPI controlRoutine(DWORD controlType) {
  return installedControlHandler.function(installedControlHandler.context, controlType) ? TRUE
                                                                                        : FALSE;
}

void exitRoutine() {
  exitHandler.function(exitHandler.context);
}

InputRecord fromWindows(const INPUT_RECORD& windowsRecord) {
  InputRecord record;
  record.eventType = windowsRecord.EventType;
  // Event is a union whose valid member depends on EventType, so the key fields are read for key
  // events only. For other events just the type is carried over.
  if (windowsRecord.EventType == KEY_EVENT) {
    const KEY_EVENT_RECORD& key = windowsRecord.Event.KeyEvent;
    record.keyEvent.bKeyDown = key.bKeyDown;
    record.keyEvent.wRepeatCount = key.wRepeatCount;
    record.keyEvent.wVirtualKeyCode = key.wVirtualKeyCode;
    record.keyEvent.wVirtualScanCode = key.wVirtualScanCode;
    record.keyEvent.character = key.uChar.AsciiChar;
    record.keyEvent.dwControlKeyState = key.dwControlKeyState;
  }
  return record;
}

class Win32ConsolePlatform final : public ConsolePlatform {
 public:
  ConsoleHandle stdInputHandle() override {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    // GetStdHandle gives INVALID_HANDLE_VALUE on failure and null when the process has no such
    // handle; both become null, so callers test one value.
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

  bool getConsoleMode(ConsoleHandle input, std::uint32_t& mode) override {
    DWORD current = 0;
    if (input == nullptr || !GetConsoleMode(input, &current)) return false;
    mode = current;
    return true;
  }

  void setConsoleMode(ConsoleHandle input, std::uint32_t mode) override {
    SetConsoleMode(input, mode);
  }

  // The console delivers keys as they come: nothing to switch.
  void beginKeyWait(ConsoleHandle) override {}

  bool peekInput(ConsoleHandle input, InputRecord& record) override {
    INPUT_RECORD windowsRecord;
    DWORD count = 0;
    if (input == nullptr || !PeekConsoleInputA(input, &windowsRecord, 1, &count) || count != 1) {
      return false;
    }
    record = fromWindows(windowsRecord);
    return true;
  }

  std::uint32_t readInput(ConsoleHandle input, InputRecord& record) override {
    INPUT_RECORD windowsRecord;
    DWORD count = 0;
    // ReadConsoleInputA blocks until a record is there, so the pump peeks first. A failed read
    // returns 0 and leaves record untouched.
    if (!ReadConsoleInputA(input, &windowsRecord, 1, &count) || count == 0) return 0;
    record = fromWindows(windowsRecord);
    return count;
  }

  void installControlHandler(ControlHandler handler) override {
    installedControlHandler = handler;
    SetConsoleCtrlHandler(controlRoutine, TRUE);
  }

  void removeControlHandler(ControlHandler) override {
    // Windows identifies the handler by its function pointer, which is the same for every
    // installation, so the argument is not needed.
    SetConsoleCtrlHandler(controlRoutine, FALSE);
  }

  std::uint32_t virtualKeyChar(std::uint16_t virtualKey) override {
    // 0 means the key has no character. The top bit can mark a dead key, which the caller masks
    // off.
    return MapVirtualKeyA(virtualKey, MAPVK_VK_TO_CHAR);
  }

  void sleep(std::uint32_t milliseconds) override { Sleep(milliseconds); }

  void beep(std::uint32_t frequency, std::uint32_t milliseconds) override {
    Beep(frequency, milliseconds);
  }

  void registerAtExit(ExitHandler handler) override {
    exitHandler = handler;
    std::atexit(exitRoutine);
  }
};

}  // namespace

ConsolePlatform& systemConsolePlatform() {
  // Initialised once, on the first call, even if several threads make it.
  static Win32ConsolePlatform platform;
  return platform;
}

}  // namespace flipenc
