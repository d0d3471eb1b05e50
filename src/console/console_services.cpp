/*
 * Waits for a key press by polling the console and judging key events by their character, scan
 * code and the modifiers held. Polling runs on the caller's thread while control events may come
 * in on another; the two meet only in the atomic keyArrived_ flag. Input has to be prepared before
 * the first pump, because the pump reads through the handle stored then.
 */
#include "console/console_services.h"

#include "console/key_tables.h"

namespace flipenc {
namespace {

// The numeric-keypad digits VK_NUMPAD0..VK_NUMPAD9.
constexpr std::uint16_t kVkNumpad0 = 96;
constexpr std::uint16_t kVkNumpad9 = 105;
// MapVirtualKeyA reports the character in the low 16 bits.
constexpr std::uint32_t kMappedCharMask = 0xFFFF;

bool dispatchControl(void* context, std::uint32_t controlType) {
  return static_cast<ConsoleServices*>(context)->consoleControlHandler(controlType);
}

void dispatchExit(void* context) {
  static_cast<ConsoleServices*>(context)->removeControlHandler();
}

}  // namespace

void ConsoleServices::prepareConsoleInput() {
  input_ = platform_.stdInputHandle();
  std::uint32_t mode = 0;
  if (input_ != nullptr && platform_.getConsoleMode(input_, mode)) {
    platform_.setConsoleMode(input_, mode | kEnableProcessedInput);
  }
}

void ConsoleServices::keyPause() {
  while (!keyHit()) platform_.sleep(kPollIntervalMs);
}

void ConsoleServices::soundBeep() {
  platform_.beep(kBeepFrequencyHz, kBeepDurationMs);
}

bool ConsoleServices::keyHit() {
  pumpConsoleInput();
  // Reading and clearing in one step keeps a flag set by the control handler in between from being
  // lost.
  return keyArrived_.exchange(false);
}

void ConsoleServices::pumpConsoleInput() {
  if (!handlerInstalled_) {
    handlerInstalled_ = true;
    platform_.registerAtExit(ExitHandler{&dispatchExit, this});
    platform_.installControlHandler(controlHandler());
    platform_.beginKeyWait(input_);
  }
  InputRecord record;
  std::uint32_t count = 0;
  do {
    if (!platform_.peekInput(input_, record)) return;
    count = platform_.readInput(input_, record);
    if (count != 0 && record.eventType == kKeyEvent) handleKeyEvent(record.keyEvent);
  } while (count != 0);
}

void ConsoleServices::handleKeyEvent(const KeyEventRecord& key) {
  const bool altOnly = isAltOnly(key.dwControlKeyState);
  if (key.bKeyDown == 0) {
    // Key-ups are never tested as keys; only the end of Alt releases a
    // composition.
    if (!altOnly && composeCode_ != 0) releaseComposition();
    return;
  }
  if (key.wRepeatCount == 0) return;
  const bool yields = yieldsKey(key);
  const bool digit = key.wVirtualKeyCode >= kVkNumpad0 && key.wVirtualKeyCode <= kVkNumpad9;
  if (digit && altOnly) {
    // Alt held with keypad 6 then 5 gives 0 * 10 + (102 - 96) = 6, then 6 * 10 + (101 - 96) = 65.
    // A code still at 0 when Alt ends reports no key.
    composeCode_ = composeCode_ * 10 + (key.wVirtualKeyCode - kVkNumpad0);
    if (yields) keyArrived_.store(true);
  } else if (yields) {
    composeCode_ = 0;
    keyArrived_.store(true);
  } else if (!altOnly && composeCode_ != 0) {
    // Shift pressed while Alt is down, for example, ends the Alt-only state and so the
    // composition.
    releaseComposition();
  }
}

void ConsoleServices::releaseComposition() {
  keyArrived_.store(true);
  composeCode_ = 0;
}

bool ConsoleServices::yieldsKey(const KeyEventRecord& key) const {
  if (key.character != 0) return true;
  const std::uint16_t scan = key.wVirtualScanCode;
  if ((key.dwControlKeyState & kEnhancedKey) != 0) return inEnhancedKeyTable(scan);
  // F1 without modifiers has scan code 59, whose normal cell is extended, and maps to no
  // character, so it counts. A key that maps to a character but delivered none does not.
  return keyTableExtended(scan, keyColumn(key.dwControlKeyState)) &&
         (platform_.virtualKeyChar(key.wVirtualKeyCode) & kMappedCharMask) == 0;
}

bool ConsoleServices::consoleControlHandler(std::uint32_t controlType) {
  switch (controlType) {
    case kCtrlCloseEvent:
    case kCtrlLogoffEvent:
    case kCtrlShutdownEvent:
      keyArrived_.store(true);
      return true;
    default:
      return false;
  }
}

void ConsoleServices::removeControlHandler() {
  if (handlerInstalled_) platform_.removeControlHandler(controlHandler());
}

ControlHandler ConsoleServices::controlHandler() {
  return ControlHandler{&dispatchControl, this};
}

ConsoleServices& systemConsole() {
  // The platform is complete before the console is built on it, so it is also destroyed later.
  static ConsoleServices console(systemConsolePlatform());
  return console;
}

}  // namespace flipenc
