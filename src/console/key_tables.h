// The two fixed tables of the key test: which keys of character 0 count as a
// key press, by scan code and by the modifiers held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "console/console_platform.h"

namespace flipenc {

// The columns of KeyTable, in cell order.
enum class KeyColumn : std::uint8_t { kNormal = 0, kShift = 1, kCtrl = 2, kAlt = 3 };

inline constexpr std::uint32_t kAltMask = kRightAltPressed | kLeftAltPressed;
inline constexpr std::uint32_t kCtrlMask = kRightCtrlPressed | kLeftCtrlPressed;
// Both Ctrl bits and Shift: a state holding any of them is not Alt only.
inline constexpr std::uint32_t kNotAltOnlyMask = kCtrlMask | kShiftPressed;

// An Alt bit set and neither Ctrl nor Shift; lock keys and the enhanced bit
// do not matter.
constexpr bool isAltOnly(std::uint32_t state) {
  return (state & kAltMask) != 0 && (state & kNotAltOnlyMask) == 0;
}

// The column of the first modifier group held, ranked Alt, Ctrl, Shift.
constexpr KeyColumn keyColumn(std::uint32_t state) {
  if ((state & kAltMask) != 0) return KeyColumn::kAlt;
  if ((state & kCtrlMask) != 0) return KeyColumn::kCtrl;
  if ((state & kShiftPressed) != 0) return KeyColumn::kShift;
  return KeyColumn::kNormal;
}

// KeyTable: rows are scan codes 0..88 (set 1, US layout); a row holds, per
// column, whether the cell is extended.
inline constexpr std::uint16_t kKeyTableLastScanCode = 88;
using KeyTableRow = std::array<bool, 4>;
using KeyTableData = std::array<KeyTableRow, kKeyTableLastScanCode + 1>;

namespace key_table_detail {

struct ScanRange {
  std::uint16_t first;
  std::uint16_t last;
  KeyTableRow cells;  // normal, shift, ctrl, alt
};

inline constexpr bool x = true;   // extended
inline constexpr bool o = false;  // not extended

// Rows not listed (0, Ctrl, the Shifts, backslash, keypad asterisk, Alt,
// Space, the lock keys, keypad minus and plus, 84-86) hold no extended cell.
inline constexpr ScanRange kExtendedRows[] = {
    {1, 2, {o, o, o, x}},    // Esc, 1
    {3, 3, {o, o, x, x}},    // 2
    {4, 14, {o, o, o, x}},   // 3 to 0, minus, equals, Backspace
    {15, 15, {o, x, x, x}},  // Tab
    {16, 28, {o, o, o, x}},  // Q to P, brackets, Enter
    {30, 41, {o, o, o, x}},  // A to L, semicolon, apostrophe, grave accent
    {44, 53, {o, o, o, x}},  // Z to M, comma, period, slash
    {59, 68, {x, x, x, x}},  // F1 to F10
    {71, 73, {x, o, x, o}},  // keypad 7, 8, 9
    {75, 75, {x, o, x, o}},  // keypad 4
    {76, 76, {x, o, x, x}},  // keypad 5
    {77, 77, {x, o, x, o}},  // keypad 6
    {79, 83, {x, o, x, o}},  // keypad 1, 2, 3, 0, decimal point
    {87, 88, {x, x, x, x}},  // F11, F12
};

constexpr KeyTableData build() {
  KeyTableData table{};
  for (const ScanRange& range : kExtendedRows) {
    for (std::uint16_t scan = range.first; scan <= range.last; ++scan) table[scan] = range.cells;
  }
  return table;
}

}  // namespace key_table_detail

inline constexpr KeyTableData kKeyTable = key_table_detail::build();

// Whether the cell of a scan code in a column is extended; scan codes past
// the table have none.
constexpr bool keyTableExtended(std::uint16_t scanCode, KeyColumn column) {
  return scanCode <= kKeyTableLastScanCode && kKeyTable[scanCode][static_cast<std::size_t>(column)];
}

// EnhancedKeyTable: the scan codes of the keys that count when marked
// enhanced with no character: keypad Enter, keypad slash, Home, Up, Page Up,
// Left, Right, End, Down, Page Down, Insert, Delete.
inline constexpr std::array<std::uint16_t, 12> kEnhancedKeyTable = {28, 53, 71, 72, 73, 75,
                                                                    77, 79, 80, 81, 82, 83};

constexpr bool inEnhancedKeyTable(std::uint16_t scanCode) {
  for (std::uint16_t entry : kEnhancedKeyTable) {
    if (entry == scanCode) return true;
  }
  return false;
}

}  // namespace flipenc
