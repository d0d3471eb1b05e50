/*
 * Checks which console input ends a wait for a key, how Alt+keypad digits build up a code, and how
 * console mode, beep and close events are handled. Tests script a fake platform by queueing
 * records, setting failure switches or hooking its sleep, then call the services and compare
 * results with what the fake recorded. The calls follow the order of real use: input is prepared,
 * then polled through keyHit or keyPause. The first poll also installs the control handler. The
 * key-press decision is tested separately, by passing single records to yieldsKey.
 */
#include "console/console_services.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/us_keyboard.h"
#include "support/fake_console_platform.h"

namespace flipenc {
namespace {

using testing::FakeConsolePlatform;

// Record builders, all key-down with repeat count 1 unless changed.
InputRecord key(std::uint16_t vk, std::uint16_t scan, char character, std::uint32_t state = 0) {
  return keyDownRecord(vk, scan, character, state);
}
// Takes the record by value, so the same key-down can be reused. Only the down flag changes;
// character, scan code and modifier state stay as they were.
InputRecord up(InputRecord r) {
  r.keyEvent.bKeyDown = 0;
  return r;
}
InputRecord repeat(InputRecord r, std::uint16_t count) {
  r.keyEvent.wRepeatCount = count;
  return r;
}
InputRecord event(std::uint16_t type) {
  InputRecord r;
  r.eventType = type;
  // Key fields that would count if the type were ignored.
  r.keyEvent.bKeyDown = 1;
  r.keyEvent.wRepeatCount = 1;
  r.keyEvent.character = 'x';
  return r;
}

constexpr std::uint32_t kAlt = kLeftAltPressed;
constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkMenu = 0x12;
// Keypad digits with Num Lock on, character 0 as when Alt is held.
InputRecord keypad(int digit, std::uint32_t state = kAlt) {
  // Indexed by digit, so only 0 to 9 are valid arguments. The scan codes follow the keypad rows: 7
  // 8 9 are 71 to 73, 4 5 6 are 75 to 77, 1 2 3 are 79 to 81, and 0 is 82.
  static constexpr std::uint16_t kScans[] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
  return key(static_cast<std::uint16_t>(kVkNumpad0 + digit), kScans[digit], 0, state);
}
// The modifier state is 0 because Alt is already up when its own release is reported. That missing
// Alt bit ends a composition; a key-up that still carries Alt does not.
const InputRecord kAltUp = up(key(kVkMenu, 56, 0, 0));
const InputRecord kEnterUp = up(key(kVkReturn, 28, '\r'));

class ConsoleServicesTest : public ::testing::Test {
 protected:
  FakeConsolePlatform platform;
  // Declared after the platform it is built on, so it is constructed second and destroyed first.
  ConsoleServices console{platform};

  // Misuse noted by the fake fails any fixture test, even one that never looks at faults. It
  // covers only the fixture's own platform, so tests that build further fakes compare those faults
  // themselves.
  void TearDown() override { EXPECT_EQ(platform.faults, std::vector<std::string>{}); }

  void prepareWith(std::vector<InputRecord> records) {
    console.prepareConsoleInput();
    // Replaces whatever was queued instead of appending to it.
    platform.pending.assign(records.begin(), records.end());
  }
};

TEST_F(ConsoleServicesTest, PrepareAddsProcessedInputAndKeepsTheOtherBits) {
  // The first value has the processed-input bit clear and the second has it set: 0x01F6 must
  // become 0x01F7, 0x01F7 must stay the same, and 0 must become 1.
  for (std::uint32_t before : {0x01F6u, 0x01F7u, 0x0000u}) {
    FakeConsolePlatform fake;
    fake.mode = before;
    ConsoleServices services(fake);
    services.prepareConsoleInput();
    EXPECT_EQ(fake.mode, before | kEnableProcessedInput) << std::hex << before;
    EXPECT_EQ(fake.faults, std::vector<std::string>{});
  }
}

// A mode change there would be a fault of the fake (no handle) or show in
// its mode (not a console).
TEST_F(ConsoleServicesTest, PrepareLeavesAMissingOrRedirectedInputAlone) {
  platform.hasHandle = false;
  platform.mode = 0x01F6;
  console.prepareConsoleInput();
  EXPECT_EQ(platform.mode, 0x01F6u);

  // This second case has a handle that is not a console, unlike the missing handle above.
  FakeConsolePlatform redirected;
  redirected.isConsole = false;
  redirected.mode = 0x01F6;
  ConsoleServices other(redirected);
  other.prepareConsoleInput();
  EXPECT_EQ(redirected.mode, 0x01F6u);
  EXPECT_EQ(redirected.faults, std::vector<std::string>{});
}

TEST_F(ConsoleServicesTest, BeepIsOneToneOf1000HzFor250Ms) {
  console.soundBeep();
  // Comparing the whole call list also rules out a second tone.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"Beep 1000 250"}));
}

TEST_F(ConsoleServicesTest, KeyTypedAheadEndsThePauseWithoutSleepingAndIsDrained) {
  // The key-up and the focus event come first, so the poll has to pass over them to reach A. B
  // follows the key that already ends the pause, which shows that draining goes on after a hit.
  prepareWith({kEnterUp, event(kFocusEvent), key('A', 30, 'a'), key('B', 48, 'b')});
  console.keyPause();
  EXPECT_TRUE(platform.sleeps.empty());
  EXPECT_TRUE(platform.pending.empty()) << "every pending record is removed";
}

TEST_F(ConsoleServicesTest, PauseSleeps50MsBetweenPollsUntilAKeyArrives) {
  prepareWith({kEnterUp});
  // The hook receives the running number of the sleep. The key arrives during the third one, so
  // the fourth poll finds it and three sleeps are recorded.
  platform.onSleep = [&](int n) {
    if (n == 3) platform.pending.push_back(key('A', 30, 'a'));
  };
  console.keyPause();
  EXPECT_EQ(platform.sleeps, (std::vector<std::uint32_t>{50, 50, 50}));
}

// Close events meet the platform's default handling until the first poll,
// reach the pause from then on, and meet the default again once the handler
// is removed at exit. The fake notes a handler installed twice or before
// its removal was registered, a removal of none, and a key wait begun
// twice or before the handler.
TEST_F(ConsoleServicesTest, TheHandlerTakesCloseEventsFromTheFirstPollToTheExit) {
  console.prepareConsoleInput();
  console.removeControlHandler();  // nothing installed: nothing removed
  EXPECT_FALSE(platform.raiseControl(kCtrlCloseEvent)) << "handled before the first poll";

  EXPECT_FALSE(console.keyHit());
  EXPECT_TRUE(platform.keyWaitBegun);
  // A second poll must neither install the handler nor begin the key wait again; the fake would
  // note either as a fault.
  EXPECT_FALSE(console.keyHit());
  EXPECT_TRUE(platform.raiseControl(kCtrlCloseEvent));
  EXPECT_TRUE(console.keyHit());

  // Asserted rather than expected, because the next line calls through this pointer.
  ASSERT_NE(platform.atExit.function, nullptr) << "no removal at exit";
  // Runs the registered exit callback by hand with its own context, standing in for the end of the
  // process.
  platform.atExit.function(platform.atExit.context);
  EXPECT_FALSE(platform.raiseControl(kCtrlCloseEvent)) << "still handled after the exit";
}

TEST_F(ConsoleServicesTest, ControlHandlerTakesCloseLogoffAndShutdownOnly) {
  console.prepareConsoleInput();
  EXPECT_FALSE(console.keyHit());  // installs the handler
  // Types 3 and 4 lie in the gap between close (2) and logoff (5), and 7 lies just past shutdown
  // (6), so a plain range check in the handler would fail here.
  const struct {
    std::uint32_t type;
    bool handled;
  } cases[] = {
      {kCtrlCEvent, false}, {kCtrlBreakEvent, false}, {kCtrlCloseEvent, true},    {3, false},
      {4, false},           {kCtrlLogoffEvent, true}, {kCtrlShutdownEvent, true}, {7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("control type " + std::to_string(c.type));
    EXPECT_EQ(platform.raiseControl(c.type), c.handled);
    // A handled event must show up as a key hit, and an unhandled one must not. Reading the flag
    // also clears it, so the next case starts without a leftover hit.
    EXPECT_EQ(console.keyHit(), c.handled);
  }
}

TEST_F(ConsoleServicesTest, CloseEventDuringThePauseEndsIt) {
  // With an empty queue, only the control event raised in the second sleep can end the pause.
  prepareWith({});
  platform.onSleep = [&](int n) {
    if (n == 2) platform.raiseControl(kCtrlCloseEvent);
  };
  console.keyPause();
  EXPECT_EQ(platform.sleeps.size(), 2u);
}

TEST_F(ConsoleServicesTest, ControlHandlerLeavesACompositionAlone) {
  // Digits accumulate in decimal, 4 * 10 + 2 = 42. Alt is still held, so the first poll reports no
  // key, and the hit after the close event comes from the handler alone.
  prepareWith({keypad(4), keypad(2)});
  EXPECT_FALSE(console.keyHit());
  EXPECT_TRUE(platform.raiseControl(kCtrlCloseEvent));
  EXPECT_TRUE(console.keyHit());
  EXPECT_EQ(console.composeCode(), 42u);
}

TEST_F(ConsoleServicesTest, NoInputEndsThePauseWhenPeeksFail) {
  // This key would end the pause at once if peeking worked. It has to remain queued, and the
  // shutdown event in the fifth sleep ends the wait instead.
  prepareWith({key('A', 30, 'a')});
  platform.peekFails = true;
  platform.onSleep = [&](int n) {
    if (n == 5) platform.raiseControl(kCtrlShutdownEvent);
  };
  console.keyPause();
  EXPECT_EQ(platform.sleeps.size(), 5u);
  EXPECT_EQ(platform.pending.size(), 1u);
}

// Records pending at one poll: whether that poll finds a key, and the
// composition left behind.
struct PumpCase {
  const char* name;
  std::vector<InputRecord> records;
  bool hit;
  // Value of composeCode after the poll; 0 when nothing is being composed.
  std::uint32_t composeAfter;
};

TEST_F(ConsoleServicesTest, PumpDecidesOverPendingRecords) {
  // Shift joins Alt in the state, so the modifiers are no longer Alt alone and a pending
  // composition is released.
  const InputRecord shiftDown = key(kVkShift, 42, 0, kAlt | kShiftPressed);
  // Each digit gives code * 10 + digit in 32 bits, and a release counts as a key only if the whole
  // code is nonzero. So 768 (3 * 256) is a hit although its low byte is 0, while 4294967296 is
  // 2^32, wraps to 0 and is none. A repeat count of 0 skips the record entirely, and a count of 3
  // still adds one digit: 7, not 777.
  const PumpCase cases[] = {
      {"key-up alone", {kEnterUp, up(key('A', 30, 'a'))}, false, 0},
      {"repeat count 0", {repeat(key('A', 30, 'a'), 0)}, false, 0},
      {"repeat count 3", {repeat(key('A', 30, 'a'), 3)}, true, 0},
      {"non-key events",
       {event(kMouseEvent), event(kWindowBufferSizeEvent), event(kMenuEvent), event(kFocusEvent)},
       false,
       0},
      {"Alt+64 released", {keypad(6), keypad(4), kAltUp}, true, 0},
      {"Alt+64 still held", {keypad(6), keypad(4)}, false, 64},
      {"Alt+Shift+keypad is no composition",
       {keypad(6, kAlt | kShiftPressed), keypad(4, kAlt | kShiftPressed), kAltUp},
       false,
       0},
      {"Alt+0 composes nothing", {keypad(0), kAltUp}, false, 0},
      {"Alt+768 releases with low byte 0", {keypad(7), keypad(6), keypad(8), kAltUp}, true, 0},
      {"counting key drops the composition",
       {keypad(1), keypad(2), key('A', 30, 'a', kAlt)},
       true,
       0},
      {"Shift releases the composition", {keypad(6), keypad(5), shiftDown}, true, 0},
      {"repeat 0 leaves the composition", {keypad(6), repeat(shiftDown, 0)}, false, 6},
      {"repeat 3 is one digit", {repeat(keypad(7), 3)}, false, 7},
      {"key-up with Alt still held keeps it", {keypad(9), up(keypad(9))}, false, 9},
      {"key-up with Ctrl joining Alt releases it",
       {keypad(9), up(key(0x11, 29, 0, kAlt | kLeftCtrlPressed))},
       true,
       0},
      {"wraps at 32 bits to 0",
       {keypad(4), keypad(2), keypad(9), keypad(4), keypad(9), keypad(6), keypad(7), keypad(2),
        keypad(9), keypad(6), kAltUp},
       false,
       0},
      {"keypad digit with a character composes and counts",
       {key(kVkNumpad0 + 5, 76, '5', kAlt)},
       true,
       5},
  };
  for (const PumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and service for each case keep a leftover composition or flag from reaching the
    // next one.
    FakeConsolePlatform fake;
    ConsoleServices services(fake);
    services.prepareConsoleInput();
    fake.pending.assign(c.records.begin(), c.records.end());
    EXPECT_EQ(services.keyHit(), c.hit);
    // Read after keyHit, since that poll is what processes the queued records.
    EXPECT_EQ(services.composeCode(), c.composeAfter);
    EXPECT_TRUE(fake.pending.empty());
    EXPECT_FALSE(services.keyHit()) << "the flag is cleared by the read";
    EXPECT_EQ(fake.faults, std::vector<std::string>{});
  }
}

TEST_F(ConsoleServicesTest, ACompositionSpansPolls) {
  prepareWith({keypad(6)});
  EXPECT_FALSE(console.keyHit());
  // The second poll continues from 6, giving 6 * 10 + 5 = 65. The digit's key-up still carries
  // Alt, so the code stays open until kAltUp arrives in the third poll.
  platform.pending = {keypad(5), up(keypad(5))};
  EXPECT_FALSE(console.keyHit());
  EXPECT_EQ(console.composeCode(), 65u);
  platform.pending = {kAltUp};
  EXPECT_TRUE(console.keyHit());
  EXPECT_EQ(console.composeCode(), 0u);
}

// Marked enhanced and without a character, the separate cursor and editing
// keys, keypad Enter and keypad slash count with any modifiers, and no
// other key does, whatever the key table holds for it.
TEST_F(ConsoleServicesTest, EnhancedKeysThatCountAreTheEditingKeysKeypadEnterAndSlash) {
  const std::set<std::uint16_t> counting = {
      kScanInsert,
      kScanHome,
      kScanPageUp,
      kScanDelete,
      kScanEnd,
      kScanPageDown,
      kScanUp,
      kScanLeft,
      kScanDown,
      kScanRight,
      kScanEnter,                // keypad Enter
      usAsciiKey('/').scanCode,  // keypad slash
  };
  for (std::uint32_t state : {0u, kShiftPressed, kLeftCtrlPressed, kRightAltPressed,
                              kLeftAltPressed | kRightCtrlPressed | kShiftPressed}) {
    // The counter is wider than the scan code: a 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (std::uint32_t scan = 0; scan <= 0xFFFF; ++scan) {
      const auto code = static_cast<std::uint16_t>(scan);
      // Virtual key and character are both 0, leaving the scan code and the enhanced flag to
      // decide.
      const InputRecord record = key(0, code, 0, state | kEnhancedKey);
      // An assertion stops at the first mismatch; the loops make 5 * 65536 = 327680 checks, which
      // could otherwise flood the output.
      ASSERT_EQ(console.yieldsKey(record.keyEvent), counting.contains(code))
          << "scan " << scan << " state " << std::hex << state;
    }
  }
}

// One key-down and whether it counts as a key press.
struct YieldsCase {
  const char* name;
  InputRecord record;
  bool yields;
};

TEST_F(ConsoleServicesTest, YieldsKeyFollowsTheCharacterAndTheTables) {
  constexpr std::uint32_t kCtrl = kLeftCtrlPressed;
  constexpr std::uint32_t kShift = kShiftPressed;
  constexpr std::uint32_t kEnh = kEnhancedKey;
  constexpr std::uint16_t kVkClear = 0x0C;  // keypad 5 with Num Lock off
  // A character only above the low 16 bits.
  platform.keyChar = [](std::uint16_t vk) { return vk == 0xE1 ? 0x10000u : usVirtualKeyChar(vk); };
  // The keypad rows pin the column order: Alt wins over Ctrl, and Ctrl over Shift. Keypad 7 counts
  // with Ctrl+Shift (ctrl column) but not with Ctrl+Alt (alt column). For key 0xE1 the mapping
  // 0x10000 has 0 in its low 16 bits, so it is taken as no character and the extended Shift+Tab
  // cell decides; without Shift that key does not count.
  const YieldsCase cases[] = {
      {"letter", key('A', 30, 'a'), true},
      {"Ctrl+letter", key('A', 30, 0x01, kCtrl), true},
      {"character on an unknown scan code", key(0, 200, 'x'), true},
      {"no character past the table", key(0xE8, 89, 0), false},
      {"F1", key(kVkF1, 59, 0), true},
      {"Alt+F1", key(kVkF1, 59, 0, kAlt), true},
      {"Ctrl+Shift+F12", key(kVkF1 + 11, 88, 0, kCtrl | kShift), true},
      {"enhanced Up", key(kVkUp, 72, 0, kEnh), true},
      {"enhanced Ctrl+Alt+Delete", key(kVkDelete, 83, 0, kEnh | kCtrl | kAlt), true},
      {"enhanced keypad Enter without a character", key(kVkReturn, 28, 0, kEnh), true},
      {"enhanced right Ctrl", key(0x11, 29, 0, kEnh | kRightCtrlPressed), false},
      {"enhanced right Alt", key(kVkMenu, 56, 0, kEnh | kRightAltPressed), false},
      {"enhanced F1 row is not looked up", key(kVkF1, 59, 0, kEnh), false},
      {"Shift alone", key(kVkShift, 42, 0, kShift), false},
      {"Ctrl alone", key(0x11, 29, 0, kCtrl), false},
      {"Alt alone", key(kVkMenu, 56, 0, kAlt), false},
      {"Caps Lock", key(0x14, 58, 0, kCapsLockOn), false},
      {"Num Lock", key(0x90, 69, 0, kNumLockOn), false},
      {"Scroll Lock", key(0x91, 70, 0, kScrollLockOn), false},
      // Keypad 7 (Home, Num Lock off): extended in the normal and ctrl
      // columns only, so the column ranking shows.
      {"keypad 7", key(kVkHome, 71, 0), true},
      {"Shift+keypad 7", key(kVkHome, 71, 0, kShift), false},
      {"Ctrl+keypad 7", key(kVkHome, 71, 0, kCtrl), true},
      {"Ctrl+Shift+keypad 7 uses ctrl", key(kVkHome, 71, 0, kCtrl | kShift), true},
      {"Ctrl+Alt+keypad 7 uses alt", key(kVkHome, 71, 0, kCtrl | kAlt), false},
      {"Alt+Shift+keypad 5 uses alt", key(kVkClear, 76, 0, kAlt | kShift), true},
      {"Shift+keypad 5", key(kVkClear, 76, 0, kShift), false},
      {"right Alt+keypad 5", key(kVkClear, 76, 0, kRightAltPressed), true},
      {"lock bits do not choose a column", key(kVkHome, 71, 0, kCapsLockOn | kNumLockOn), true},
      // An extended cell counts only for a key that maps to no character.
      {"Alt+A with no character", key('A', 30, 0, kAlt), false},
      {"Ctrl+2 with no character", key('2', 3, 0, kCtrl), false},
      {"Shift+Tab mapping in the high bits only", key(0xE1, 15, 0, kShift), true},
      {"Tab without modifiers", key(0xE1, 15, 0), false},
  };
  for (const YieldsCase& c : cases) {
    // A failed expectation prints the case name and the loop goes on, so one run shows every wrong
    // row.
    EXPECT_EQ(console.yieldsKey(c.record.keyEvent), c.yields) << c.name;
  }
}

}  // namespace
}  // namespace flipenc
