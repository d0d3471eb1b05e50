#include "console/us_keyboard.h"

#include <array>

namespace flipenc {
namespace {

// The printable keys of the main block in one row: the byte typed without
// and with Shift, its virtual key and its scan code.
struct PrintableKey {
  char plain;
  char shifted;
  std::uint16_t virtualKey;
  std::uint16_t scanCode;
};

constexpr PrintableKey kPrintableKeys[] = {
    {'1', '!', '1', 2},           {'2', '@', '2', 3},          {'3', '#', '3', 4},
    {'4', '$', '4', 5},           {'5', '%', '5', 6},          {'6', '^', '6', 7},
    {'7', '&', '7', 8},           {'8', '*', '8', 9},          {'9', '(', '9', 10},
    {'0', ')', '0', 11},          {'-', '_', kVkOemMinus, 12}, {'=', '+', kVkOemPlus, 13},
    {'q', 'Q', 'Q', 16},          {'w', 'W', 'W', 17},         {'e', 'E', 'E', 18},
    {'r', 'R', 'R', 19},          {'t', 'T', 'T', 20},         {'y', 'Y', 'Y', 21},
    {'u', 'U', 'U', 22},          {'i', 'I', 'I', 23},         {'o', 'O', 'O', 24},
    {'p', 'P', 'P', 25},          {'[', '{', kVkOem4, 26},     {']', '}', kVkOem6, 27},
    {'a', 'A', 'A', 30},          {'s', 'S', 'S', 31},         {'d', 'D', 'D', 32},
    {'f', 'F', 'F', 33},          {'g', 'G', 'G', 34},         {'h', 'H', 'H', 35},
    {'j', 'J', 'J', 36},          {'k', 'K', 'K', 37},         {'l', 'L', 'L', 38},
    {';', ':', kVkOem1, 39},      {'\'', '"', kVkOem7, 40},    {'`', '~', kVkOem3, 41},
    {'\\', '|', kVkOem5, 43},     {'z', 'Z', 'Z', 44},         {'x', 'X', 'X', 45},
    {'c', 'C', 'C', 46},          {'v', 'V', 'V', 47},         {'b', 'B', 'B', 48},
    {'n', 'N', 'N', 49},          {'m', 'M', 'M', 50},         {',', '<', kVkOemComma, 51},
    {'.', '>', kVkOemPeriod, 52}, {'/', '?', kVkOem2, 53},     {' ', ' ', kVkSpace, kScanSpace},
};

// Control bytes that are keys of their own rather than Ctrl with a letter.
struct ControlKey {
  std::uint8_t byte;
  AsciiKey key;
};

constexpr ControlKey kControlKeys[] = {
    {0x00, {kVkSpace, kScanSpace, false, true}},      // Ctrl+Space
    {0x09, {kVkTab, kScanTab, false, false}},         // Tab
    {0x0A, {kVkReturn, kScanEnter, false, false}},    // Enter, as the terminal maps CR
    {0x0D, {kVkReturn, kScanEnter, false, false}},    // Enter
    {0x1B, {kVkEscape, kScanEscape, false, false}},   // Esc
    {0x1C, {kVkOem5, 43, false, true}},               // Ctrl+backslash
    {0x1D, {kVkOem6, 27, false, true}},               // Ctrl+]
    {0x1E, {'6', 7, true, true}},                     // Ctrl+^
    {0x1F, {kVkOemMinus, 12, true, true}},            // Ctrl+_
    {0x7F, {kVkBack, kScanBackspace, false, false}},  // Backspace
};

constexpr std::array<AsciiKey, 128> buildAsciiKeys() {
  std::array<AsciiKey, 128> keys{};
  for (const PrintableKey& k : kPrintableKeys) {
    keys[static_cast<std::uint8_t>(k.plain)] = {k.virtualKey, k.scanCode, false, false};
    if (k.shifted != k.plain) {
      keys[static_cast<std::uint8_t>(k.shifted)] = {k.virtualKey, k.scanCode, true, false};
    }
  }
  // Ctrl with a letter types 1..26.
  for (const PrintableKey& k : kPrintableKeys) {
    if (k.plain >= 'a' && k.plain <= 'z') {
      keys[static_cast<std::uint8_t>(k.plain - 'a' + 1)] = {k.virtualKey, k.scanCode, false, true};
    }
  }
  for (const ControlKey& c : kControlKeys) keys[c.byte] = c.key;
  for (std::size_t byte = 0; byte < keys.size(); ++byte) {
    if (keys[byte].virtualKey != 0) keys[byte].character = static_cast<std::uint8_t>(byte);
  }
  keys[0].character = ' ';
  return keys;
}

constexpr std::array<AsciiKey, 128> kAsciiKeys = buildAsciiKeys();

// Virtual keys outside the printable block that map to a character.
struct VirtualKeyChar {
  std::uint16_t virtualKey;
  std::uint8_t character;
};

constexpr VirtualKeyChar kOtherKeyChars[] = {
    {kVkBack, 0x08}, {kVkTab, 0x09},     {kVkReturn, 0x0D}, {kVkEscape, 0x1B}, {kVkMultiply, '*'},
    {kVkAdd, '+'},   {kVkSubtract, '-'}, {kVkDecimal, '.'}, {kVkDivide, '/'},
};

// Ctrl with a symbol key: the control codes of the US layout.
struct CtrlSymbol {
  std::uint8_t byte;
  std::uint8_t character;
};

constexpr CtrlSymbol kCtrlSymbols[] = {
    {' ', ' '},  {'[', 0x1B}, {'\\', 0x1C}, {']', 0x1D},  {'^', 0x1E},
    {'_', 0x1F}, {'\t', 0},   {'\r', '\n'}, {0x7F, 0x7F},
};

}  // namespace

std::uint8_t usCtrlCharacter(std::uint8_t byte) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return byte & 0x1F;
  for (const CtrlSymbol& s : kCtrlSymbols) {
    if (s.byte == byte) return s.character;
  }
  // A control byte is already what Ctrl gives: Ctrl+A is 0x01 with Ctrl or without.
  return byte < 0x20 ? byte : 0;
}

AsciiKey usAsciiKey(std::uint8_t byte) {
  return byte < kAsciiKeys.size() ? kAsciiKeys[byte] : AsciiKey{};
}

std::uint32_t usVirtualKeyChar(std::uint16_t virtualKey) {
  if (virtualKey >= kVkNumpad0 && virtualKey <= kVkNumpad0 + 9) {
    return static_cast<std::uint32_t>('0' + (virtualKey - kVkNumpad0));
  }
  for (const PrintableKey& k : kPrintableKeys) {
    if (k.virtualKey == virtualKey) {
      // Letters map to their upper case, every other key to its plain byte.
      const bool letter = k.plain >= 'a' && k.plain <= 'z';
      return static_cast<std::uint8_t>(letter ? k.shifted : k.plain);
    }
  }
  for (const VirtualKeyChar& k : kOtherKeyChars) {
    if (k.virtualKey == virtualKey) return k.character;
  }
  return 0;
}

}  // namespace flipenc
