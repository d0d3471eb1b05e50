// The US keyboard as the Windows console reports it: virtual-key codes, scan
// codes (set 1) and the keys that type each ASCII byte. Used to give a
// terminal's bytes the key fields of a console key event.
#pragma once

#include <cstdint>

namespace flipenc {

// Virtual-key codes (the Windows VK_ values).
inline constexpr std::uint16_t kVkBack = 0x08;
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkClear = 0x0C;  // keypad 5 with Num Lock off
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkMenu = 0x12;  // Alt
inline constexpr std::uint16_t kVkPause = 0x13;
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkSpace = 0x20;
inline constexpr std::uint16_t kVkPrior = 0x21;  // Page Up
inline constexpr std::uint16_t kVkNext = 0x22;   // Page Down
inline constexpr std::uint16_t kVkEnd = 0x23;
inline constexpr std::uint16_t kVkHome = 0x24;
inline constexpr std::uint16_t kVkLeft = 0x25;
inline constexpr std::uint16_t kVkUp = 0x26;
inline constexpr std::uint16_t kVkRight = 0x27;
inline constexpr std::uint16_t kVkDown = 0x28;
inline constexpr std::uint16_t kVkSnapshot = 0x2C;  // Print Screen
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkDelete = 0x2E;
inline constexpr std::uint16_t kVkApps = 0x5D;  // the Menu key
inline constexpr std::uint16_t kVkNumpad0 = 0x60;
inline constexpr std::uint16_t kVkMultiply = 0x6A;
inline constexpr std::uint16_t kVkAdd = 0x6B;
inline constexpr std::uint16_t kVkSeparator = 0x6C;  // keypad comma
inline constexpr std::uint16_t kVkSubtract = 0x6D;
inline constexpr std::uint16_t kVkDecimal = 0x6E;
inline constexpr std::uint16_t kVkDivide = 0x6F;
inline constexpr std::uint16_t kVkF1 = 0x70;
inline constexpr std::uint16_t kVkOem1 = 0xBA;  // ; :
inline constexpr std::uint16_t kVkOemPlus = 0xBB;
inline constexpr std::uint16_t kVkOemComma = 0xBC;
inline constexpr std::uint16_t kVkOemMinus = 0xBD;
inline constexpr std::uint16_t kVkOemPeriod = 0xBE;
inline constexpr std::uint16_t kVkOem2 = 0xBF;         // / ?
inline constexpr std::uint16_t kVkOem3 = 0xC0;         // ` ~
inline constexpr std::uint16_t kVkOem4 = 0xDB;         // [ {
inline constexpr std::uint16_t kVkOem5 = 0xDC;         // \ |
inline constexpr std::uint16_t kVkOem6 = 0xDD;         // ] }
inline constexpr std::uint16_t kVkOem7 = 0xDE;         // ' "
inline constexpr std::uint16_t kVkOemNecEqual = 0x92;  // keypad =

// Scan codes (set 1) of keys the terminal decoder names directly.
inline constexpr std::uint16_t kScanEscape = 1;
inline constexpr std::uint16_t kScanBackspace = 14;
inline constexpr std::uint16_t kScanTab = 15;
inline constexpr std::uint16_t kScanEnter = 28;
inline constexpr std::uint16_t kScanPrintScreen = 55;  // enhanced; keypad * without
inline constexpr std::uint16_t kScanAlt = 56;
inline constexpr std::uint16_t kScanSpace = 57;
inline constexpr std::uint16_t kScanF1 = 59;   // F1..F10 are 59..68
inline constexpr std::uint16_t kScanF11 = 87;  // F11, F12 are 87, 88
inline constexpr std::uint16_t kScanHome = 71;
inline constexpr std::uint16_t kScanUp = 72;
inline constexpr std::uint16_t kScanPageUp = 73;
inline constexpr std::uint16_t kScanLeft = 75;
inline constexpr std::uint16_t kScanRight = 77;
inline constexpr std::uint16_t kScanPause = 69;  // Num Lock's, not enhanced
inline constexpr std::uint16_t kScanKeypad5 = 76;
inline constexpr std::uint16_t kScanEnd = 79;
inline constexpr std::uint16_t kScanDown = 80;
inline constexpr std::uint16_t kScanPageDown = 81;
inline constexpr std::uint16_t kScanInsert = 82;
inline constexpr std::uint16_t kScanDelete = 83;
inline constexpr std::uint16_t kScanSysRq = 84;  // Print Screen with Alt
inline constexpr std::uint16_t kScanKeypadEqual = 89;
inline constexpr std::uint16_t kScanKeypadComma = 126;
inline constexpr std::uint16_t kScanApps = 93;  // enhanced

// The key that types an ASCII byte, whether Shift or Ctrl is held for it,
// and the character the console reports for that press (the byte itself,
// except for NUL).
struct AsciiKey {
  std::uint16_t virtualKey = 0;
  std::uint16_t scanCode = 0;
  bool shift = false;
  bool ctrl = false;
  std::uint8_t character = 0;
};

// The key for an ASCII byte (0..127) on a US keyboard. Bytes no key types
// give all zeros. NUL is Ctrl+Space, which the console reports with the
// space character; a terminal sends the same byte for Ctrl+@ and Ctrl+2.
AsciiKey usAsciiKey(std::uint8_t byte);

// The character the console reports for Ctrl held with the key that types
// the printable or control byte (Shift as that byte needs it): the control
// code for letters and a few symbols, 0 for keys that give none with Ctrl
// (digits, most punctuation, Tab).
std::uint8_t usCtrlCharacter(std::uint8_t byte);

// MapVirtualKeyA(virtualKey, MAPVK_VK_TO_CHAR) on a US layout: the unshifted
// character of the key (letters in upper case), 0 when it has none.
std::uint32_t usVirtualKeyChar(std::uint16_t virtualKey);

}  // namespace flipenc
