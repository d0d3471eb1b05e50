/*
 * Checks, against tables of expected values, how held modifier keys pick a column, in which
 * columns each scan code counts, and how the US layout maps bytes to keys and keys to characters.
 * The layout also feeds the table test: usAsciiKey supplies the scan codes of the character keys,
 * and the remaining codes are listed by hand. A wrong scan code in the layout can therefore fail
 * the KeyTables tests as well as the UsKeyboard ones.
 */
#include "console/key_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "console/us_keyboard.h"

namespace flipenc {
namespace {

constexpr KeyColumn kColumns[] = {KeyColumn::kNormal, KeyColumn::kShift, KeyColumn::kCtrl,
                                  KeyColumn::kAlt};

TEST(KeyTables, ColumnIsTheFirstHeldGroupAltCtrlShift) {
  const struct {
    std::uint32_t state;
    KeyColumn column;
  } cases[] = {
      {0, KeyColumn::kNormal},
      {kCapsLockOn | kNumLockOn | kScrollLockOn | kEnhancedKey, KeyColumn::kNormal},
      {kShiftPressed, KeyColumn::kShift},
      {kLeftCtrlPressed, KeyColumn::kCtrl},
      {kRightCtrlPressed | kShiftPressed, KeyColumn::kCtrl},
      {kLeftAltPressed, KeyColumn::kAlt},
      {kRightAltPressed, KeyColumn::kAlt},
      {kRightAltPressed | kLeftCtrlPressed, KeyColumn::kAlt},
      {kLeftAltPressed | kRightCtrlPressed | kShiftPressed, KeyColumn::kAlt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyColumn(c.state), c.column) << std::hex << c.state;
  }
}

// This is stricter than the column choice, where Alt wins over Ctrl and Shift: here one Shift or
// Ctrl bit beside Alt already gives false.
TEST(KeyTables, AltOnlyIgnoresLocksAndEnhanced) {
  const struct {
    std::uint32_t state;
    bool altOnly;
  } cases[] = {
      {kLeftAltPressed, true},
      {kRightAltPressed, true},
      {kLeftAltPressed | kRightAltPressed, true},
      {kLeftAltPressed | kNumLockOn | kCapsLockOn | kScrollLockOn | kEnhancedKey, true},
      {0, false},
      {kNumLockOn, false},
      {kLeftAltPressed | kShiftPressed, false},
      {kLeftAltPressed | kLeftCtrlPressed, false},
      {kRightAltPressed | kRightCtrlPressed, false},  // AltGr
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAltOnly(c.state), c.altOnly) << std::hex << c.state;
  }
}

// Every cell, by the kind of key in its row: the character keys (found
// through the US layout, not the table) count only with Alt, except Space and
// backslash, which never count, and 2, which counts with Ctrl too (Ctrl+@).
TEST(KeyTables, EachKindOfKeyCountsInItsColumns) {
  constexpr bool x = true;
  constexpr bool o = false;
  using Columns = std::array<bool, 4>;  // normal, shift, ctrl, alt
  const auto expectRow = [](std::uint16_t scan, const Columns& counts) {
    for (KeyColumn column : kColumns) {
      // The column's numeric value indexes the expected row, so the enumerators must keep the
      // values 0 to 3 in the order normal, shift, ctrl, alt.
      EXPECT_EQ(keyTableExtended(scan, column), counts[static_cast<std::size_t>(column)])
          << "scan " << scan << " column " << static_cast<int>(column);
    }
  };
  // Holds each scan code checked so far, to skip repeats among the character keys, to catch a code
  // listed under two kinds, and to prove at the end that none was left out.
  std::set<std::uint16_t> seen;
  for (int byte = 0x20; byte < 0x7F; ++byte) {
    const std::uint16_t scan = usAsciiKey(static_cast<std::uint8_t>(byte)).scanCode;
    // Two characters can share a key: '!' and '1' both give scan code 2, so the second is skipped.
    if (!seen.insert(scan).second) continue;
    if (scan == 57 || scan == 43) {
      expectRow(scan, {o, o, o, o});
    } else {
      // Scan code 3 is the 2 key, so its row becomes {o, o, x, x}; the other character keys get
      // {o, o, o, x}.
      expectRow(scan, {o, o, scan == 3, x});
    }
  }
  const struct {
    const char* kind;
    std::vector<std::uint16_t> scans;
    Columns counts;
  } kinds[] = {
      {"Esc, Backspace, Enter", {1, 14, 28}, {o, o, o, x}},
      {"Tab", {15}, {o, x, x, x}},
      {"F1 to F12", {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88}, {x, x, x, x}},
      {"keypad digits and point", {71, 72, 73, 75, 77, 79, 80, 81, 82, 83}, {x, o, x, o}},
      {"keypad 5", {76}, {x, o, x, x}},
      {"modifiers, locks, keypad operators, unused codes",
       {0, 29, 42, 54, 55, 56, 58, 69, 70, 74, 78, 84, 85, 86},
       {o, o, o, o}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.kind);
    for (std::uint16_t scan : kind.scans) {
      // The insertion fails if the layout loop already produced this code or if an earlier kind
      // lists it.
      EXPECT_TRUE(seen.insert(scan).second) << "scan " << scan << " is a character key";
      expectRow(scan, kind.counts);
    }
  }
  // The 41 codes listed above and the 48 character keys make 89, which matches a last scan code of
  // 88. A longer table fails here until its new codes are given a kind.
  EXPECT_EQ(seen.size(), std::size_t{kKeyTableLastScanCode} + 1) << "a row of no kind";
  // 89 is the first code beyond the table and 0xFFFF the largest that 16 bits hold; the lookup
  // must answer false for both in all four columns.
  for (std::uint16_t scan : {89, 255, 0xFFFF}) {
    SCOPED_TRACE("past the table");
    expectRow(scan, {o, o, o, o});
  }
}

// MapVirtualKeyA(vk, MAPVK_VK_TO_CHAR) as the US layout gives it.
TEST(UsKeyboard, VirtualKeyCharacters) {
  // Letters come back as capitals, and 0 means that the key has no character.
  const struct {
    std::uint16_t vk;
    std::uint32_t character;
  } cases[] = {
      {'A', 'A'},       {'Z', 'Z'},         {'0', '0'},
      {'9', '9'},       {kVkNumpad0, '0'},  {kVkNumpad0 + 9, '9'},
      {kVkSpace, ' '},  {kVkReturn, '\r'},  {kVkBack, 0x08},
      {kVkTab, '\t'},   {kVkEscape, 0x1B},  {kVkOem1, ';'},
      {kVkOem7, '\''},  {kVkOemMinus, '-'}, {kVkMultiply, '*'},
      {kVkDivide, '/'}, {kVkF1, 0},         {kVkF1 + 11, 0},
      {kVkHome, 0},     {kVkDelete, 0},     {kVkUp, 0},
      {0x10, 0},        {0x11, 0},          {0x12, 0},
      {0x14, 0},        {0x90, 0},          {0x0C, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usVirtualKeyChar(c.vk), c.character) << c.vk;
}

// Every printable byte is typed by a key whose unshifted character is the
// byte itself, or its lower case, or (with Shift) a different symbol.
TEST(UsKeyboard, PrintableBytesHaveTheirKeys) {
  for (int byte = 0x20; byte < 0x7F; ++byte) {
    SCOPED_TRACE("byte " + std::to_string(byte) + " '" + char(byte) + "'");
    const AsciiKey k = usAsciiKey(static_cast<std::uint8_t>(byte));
    if (k.virtualKey == 0) {
      ADD_FAILURE() << "no key types it";
      // ADD_FAILURE does not end the test, so the loop skips the checks that need a key and goes
      // on to report other bytes without one.
      continue;
    }
    EXPECT_TRUE(k.scanCode >= 2 && k.scanCode <= 57) << "scan code " << k.scanCode;
    EXPECT_FALSE(k.ctrl);
    const std::uint32_t plain = usVirtualKeyChar(k.virtualKey);
    // Case shows only in the shift flag: 'a' and 'A' both give the plain character 'A', the first
    // without Shift and the second with it.
    if (std::isalpha(byte)) {
      EXPECT_EQ(plain, static_cast<std::uint32_t>(std::toupper(byte)));
      EXPECT_EQ(k.shift, std::isupper(byte) != 0);
    } else if (!k.shift) {
      EXPECT_EQ(plain, static_cast<std::uint32_t>(byte));
    } else {
      // For '!' the plain character is '1'. Only the difference is checked, so a shifted symbol
      // placed on the wrong key could still pass here.
      EXPECT_NE(plain, static_cast<std::uint32_t>(byte));
    }
  }
  // The loop only bounds scan codes to 2 to 57; these four pin exact positions.
  EXPECT_EQ(usAsciiKey('a').scanCode, 30);
  EXPECT_EQ(usAsciiKey('!').scanCode, 2);
  EXPECT_EQ(usAsciiKey('/').scanCode, 53);
  EXPECT_EQ(usAsciiKey('~').scanCode, 41);
}

TEST(UsKeyboard, ControlBytesAreCtrlWithTheirKey) {
  // A control byte is its character's code less 0x40: 0x13 is 'S' (0x53) with Ctrl. Tab, Enter and
  // Escape have keys of their own and need no Ctrl, and 0x0A shares Enter with 0x0D. Backspace
  // stands for 0x7F, which leaves 0x08 to Ctrl+H.
  const struct {
    std::uint8_t byte;
    std::uint16_t vk;
    std::uint16_t scan;
    bool ctrl;
  } cases[] = {
      {0x01, 'A', 30, true},        {0x13, 'S', 31, true},        {0x11, 'Q', 16, true},
      {0x1A, 'Z', 44, true},        {0x08, 'H', 35, true},        {0x09, kVkTab, 15, false},
      {0x0D, kVkReturn, 28, false}, {0x0A, kVkReturn, 28, false}, {0x1B, kVkEscape, 1, false},
      {0x7F, kVkBack, 14, false},   {0x00, kVkSpace, 57, true},   {0x1D, kVkOem6, 27, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.byte));
    const AsciiKey k = usAsciiKey(c.byte);
    EXPECT_EQ(k.virtualKey, c.vk);
    EXPECT_EQ(k.scanCode, c.scan);
    EXPECT_EQ(k.ctrl, c.ctrl);
  }
  // The first byte beyond ASCII has no key, which a virtual key of 0 reports.
  EXPECT_EQ(usAsciiKey(0x80).virtualKey, 0);
}

}  // namespace
}  // namespace flipenc
