#include "console/terminal_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "console/console_services.h"
#include "console/us_keyboard.h"
#include "support/fake_console_platform.h"

namespace flipenc {
namespace {

class Collect : public RecordSink {
 public:
  std::vector<InputRecord> records;
  void emit(const InputRecord& record) override { records.push_back(record); }
};

std::vector<std::uint8_t> bytesOf(const std::string& s) {
  return {s.begin(), s.end()};
}

// A record in a form that compares and prints whole.
std::string describe(const InputRecord& r) {
  char text[96];
  if (r.eventType != kKeyEvent) {
    std::snprintf(text, sizeof text, "event %u", r.eventType);
  } else {
    const KeyEventRecord& k = r.keyEvent;
    std::snprintf(text, sizeof text, "%s x%u vk %02X scan %u char %02X state %03X",
                  k.bKeyDown ? "down" : "up", k.wRepeatCount, k.wVirtualKeyCode, k.wVirtualScanCode,
                  static_cast<unsigned char>(k.character), k.dwControlKeyState);
  }
  return text;
}

std::vector<std::string> describeAll(const std::vector<InputRecord>& records) {
  std::vector<std::string> out;
  for (const InputRecord& r : records) out.push_back(describe(r));
  return out;
}

// The key-down record the decoder should give.
std::string down(std::uint16_t vk, std::uint16_t scan, std::uint8_t character,
                 std::uint32_t state = 0) {
  InputRecord r;
  r.eventType = kKeyEvent;
  r.keyEvent = {1, 1, vk, scan, static_cast<char>(character), state};
  return describe(r);
}
// Alt let go, as ends an Alt+keypad composition.
std::string altUp() {
  InputRecord r;
  r.eventType = kKeyEvent;
  r.keyEvent = {0, 1, kVkMenu, 56, 0, 0};
  return describe(r);
}
std::string eventOf(std::uint16_t type) {
  InputRecord r;
  r.eventType = type;
  return describe(r);
}

// Decodes the bytes in one feed, then flushes.
std::vector<std::string> decode(const std::string& bytes) {
  TerminalDecoder decoder;
  Collect sink;
  decoder.feed(bytesOf(bytes), sink);
  decoder.flush(sink);
  EXPECT_FALSE(decoder.hasPending());
  return describeAll(sink.records);
}

constexpr std::uint32_t kShift = kShiftPressed;
constexpr std::uint32_t kCtrl = kLeftCtrlPressed;
constexpr std::uint32_t kAlt = kLeftAltPressed;
constexpr std::uint32_t kEnh = kEnhancedKey;

// Mouse reports with a column the byte form cannot carry.
const std::string kX10PastColumn223 = std::string("\x1b[M ") + '\0' + '4';
const std::string kUtf8PastColumn95 = "\x1b[M \xc2\x83>";

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> records;
};

const std::vector<DecodeCase>& decodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"letter", "a", {down('A', 30, 'a')}},
      {"upper case", "Q", {down('Q', 16, 'Q', kShift)}},
      {"shifted digit", "@", {down('2', 3, '@', kShift)}},
      {"digits and space", "1 ", {down('1', 2, '1'), down(kVkSpace, 57, ' ')}},
      {"Ctrl+A", "\x01", {down('A', 30, 0x01, kCtrl)}},
      {"Ctrl+S and Ctrl+Q are keys",
       "\x13\x11",
       {down('S', 31, 0x13, kCtrl), down('Q', 16, 0x11, kCtrl)}},
      {"Enter as CR and as NL", "\r\n", {down(kVkReturn, 28, '\r'), down(kVkReturn, 28, '\n')}},
      {"Tab", "\t", {down(kVkTab, 15, '\t')}},
      {"Backspace", "\x7f", {down(kVkBack, 14, 0x7F)}},
      {"lone Esc", "\x1b", {down(kVkEscape, 1, 0x1B)}},
      {"Alt+x", "\x1bx", {down('X', 45, 'x', kAlt)}},
      {"Alt+Shift+X", "\x1bX", {down('X', 45, 'X', kAlt | kShift)}},
      {"Alt+Ctrl+A", "\x1b\x01", {down('A', 30, 0x01, kAlt | kCtrl)}},
      {"Alt+Esc", "\x1b\x1b", {down(kVkEscape, 1, 0x1B, kAlt)}},
      {"Alt+[ alone", "\x1b[", {down(kVkOem4, 26, '[', kAlt)}},
      {"Alt+O alone", "\x1bO", {down('O', 24, 'O', kAlt | kShift)}},
      {"Up", "\x1b[A", {down(kVkUp, 72, 0, kEnh)}},
      {"Down in application mode", "\x1bOB", {down(kVkDown, 80, 0, kEnh)}},
      {"Right, Left", "\x1b[C\x1b[D", {down(kVkRight, 77, 0, kEnh), down(kVkLeft, 75, 0, kEnh)}},
      {"Home and End",
       "\x1b[H\x1b[F\x1bOH\x1bOF",
       {down(kVkHome, 71, 0, kEnh), down(kVkEnd, 79, 0, kEnh), down(kVkHome, 71, 0, kEnh),
        down(kVkEnd, 79, 0, kEnh)}},
      {"editing block by number",
       "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
       {down(kVkHome, 71, 0, kEnh), down(kVkInsert, 82, 0, kEnh), down(kVkDelete, 83, 0, kEnh),
        down(kVkEnd, 79, 0, kEnh), down(kVkPrior, 73, 0, kEnh), down(kVkNext, 81, 0, kEnh)}},
      {"Shift+Up", "\x1b[1;2A", {down(kVkUp, 72, 0, kEnh | kShift)}},
      {"Alt+Up", "\x1b[1;3A", {down(kVkUp, 72, 0, kEnh | kAlt)}},
      {"Ctrl+Up", "\x1b[1;5A", {down(kVkUp, 72, 0, kEnh | kCtrl)}},
      {"Ctrl+Alt+Shift+Delete",
       "\x1b[3;8~",
       {down(kVkDelete, 83, 0, kEnh | kCtrl | kAlt | kShift)}},
      {"Esc before a sequence is Alt", "\x1b\x1b[A", {down(kVkUp, 72, 0, kEnh | kAlt)}},
      {"F1-F4 in SS3",
       "\x1bOP\x1bOQ\x1bOR\x1bOS",
       {down(kVkF1, 59, 0), down(kVkF1 + 1, 60, 0), down(kVkF1 + 2, 61, 0),
        down(kVkF1 + 3, 62, 0)}},
      {"Ctrl+F1 in CSI", "\x1b[1;5P", {down(kVkF1, 59, 0, kCtrl)}},
      {"F5-F12 by number",
       "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {down(kVkF1 + 4, 63, 0), down(kVkF1 + 5, 64, 0), down(kVkF1 + 9, 68, 0),
        down(kVkF1 + 10, 87, 0), down(kVkF1 + 11, 88, 0)}},
      {"Shift+F12", "\x1b[24;2~", {down(kVkF1 + 11, 88, 0, kShift)}},
      {"Linux console F1 and F5", "\x1b[[A\x1b[[E", {down(kVkF1, 59, 0), down(kVkF1 + 4, 63, 0)}},
      {"Shift+Tab", "\x1b[Z", {down(kVkTab, 15, '\t', kShift)}},
      {"keypad Enter in application mode", "\x1bOM", {down(kVkReturn, 28, '\r', kEnh)}},
      {"focus in and out", "\x1b[I\x1b[O", {eventOf(kFocusEvent), eventOf(kFocusEvent)}},
      {"X10 mouse", "\x1b[M !!a", {eventOf(kMouseEvent), down('A', 30, 'a')}},
      // Past column 223 xterm sends NUL; the UTF-8 form (mode 1005) sends a
      // value from 96 on as two bytes, in any of the three fields.
      {"X10 mouse past column 223",
       kX10PastColumn223 + "a",
       {eventOf(kMouseEvent), down('A', 30, 'a')}},
      {"X10 mouse past row 223", std::string("\x1b[M !") + '\0', {eventOf(kMouseEvent)}},
      {"UTF-8 mouse past column 95",
       kUtf8PastColumn95 + "a",
       {eventOf(kMouseEvent), down('A', 30, 'a')}},
      {"UTF-8 mouse, every field wide", "\x1b[M\xc2\x80\xc3\xbf\xdf\xbf", {eventOf(kMouseEvent)}},
      {"X10 mouse with bytes that could start UTF-8, then a key",
       "\x1b[M \xc2\x83\x1b[A",
       {eventOf(kMouseEvent), down(kVkUp, 72, 0, kEnh)}},
      {"X10 mouse with bytes that could start UTF-8, at the end",
       "\x1b[M \xc2\x83",
       {eventOf(kMouseEvent)}},
      {"CSI M with NUL as the button is no report",
       std::string("\x1b[M") + '\0' + "!!",
       {down(kVkDelete, 83, 0, kEnh | kCtrl), down(kVkSpace, 57, ' ', kCtrl),
        down('1', 2, '!', kShift), down('1', 2, '!', kShift)}},
      {"SGR mouse press and release",
       "\x1b[<0;12;5M\x1b[<0;12;5m",
       {eventOf(kMouseEvent), eventOf(kMouseEvent)}},
      {"unknown sequences are dropped",
       "\x1b[99~\x1b[?1;2c\x1b[200~x\x1b[201~\x1bO~",
       {down('X', 45, 'x')}},
      {"sequence broken by a control byte", "\x1b[1;\x01", {down('A', 30, 0x01, kCtrl)}},
      // A button byte makes a report, cut short as urxvt's are at a NUL.
      {"CSI M without a mouse report's button",
       "\x1b[M\x1b[A\x1b[M\r\x1b[M !",
       {down(kVkDelete, 83, 0, kEnh | kCtrl), down(kVkUp, 72, 0, kEnh),
        down(kVkDelete, 83, 0, kEnh | kCtrl), down(kVkReturn, 28, '\r'), eventOf(kMouseEvent)}},
      {"UTF-8 Latin-1 letter", "\xc3\xa9", {down(0, 0, 0xE9)}},
      {"UTF-8 beyond Latin-1", "\xe2\x82\xac\xf0\x9f\x99\x82", {down(0, 0, '?'), down(0, 0, '?')}},
      {"UTF-8 U+0100 is not NUL", "\xc4\x80", {down(0, 0, '?')}},
      {"Alt with UTF-8", "\x1b\xc3\xa9", {down(0, 0, 0xE9, kAlt)}},
      {"stray continuation byte", "\x80z", {down(0, 0, 0x80), down('Z', 44, 'z')}},
      {"truncated UTF-8 then ASCII", "\xe2\x82z", {down(0, 0, 0xE2), down('Z', 44, 'z')}},
      {"truncated UTF-8 at the end", "\xe2\x82", {down(0, 0, 0xE2)}},
      {"unfinished sequence at the end is dropped", "\x1b[1;5", {}},
  };
  return cases;
}

// The keys of one terminal family: the bytes it sends, the records the
// Windows console gives for the same key, and whether that ends the pause
// there (the key logic decides terminal keys exactly as console keys).
struct FamilyCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> records;
  bool endsPause;
};

const std::string kNul(1, '\0');

const std::vector<FamilyCase> kEveryTerminal = {
    // NUL: Ctrl+Space, Ctrl+@ and Ctrl+2 alike; the console gives Ctrl+Space
    // the space character.
    {"NUL (Ctrl+Space, Ctrl+@, Ctrl+2)", kNul, {down(kVkSpace, 57, ' ', kCtrl)}, true},
    {"Alt with NUL", "\x1b" + kNul, {down(kVkSpace, 57, ' ', kAlt | kCtrl)}, true},
    {"Ctrl+S", "\x13", {down('S', 31, 0x13, kCtrl)}, true},
};

const std::vector<FamilyCase> kXterm = {
    {"Up", "\x1b[A", {down(kVkUp, 72, 0, kEnh)}, true},
    {"Ctrl+Shift+Left", "\x1b[1;6D", {down(kVkLeft, 75, 0, kEnh | kCtrl | kShift)}, true},
    {"Home in application mode", "\x1bOH", {down(kVkHome, 71, 0, kEnh)}, true},
    {"F4", "\x1bOS", {down(kVkF1 + 3, 62, 0)}, true},
    {"Alt+F5", "\x1b[15;3~", {down(kVkF1 + 4, 63, 0, kAlt)}, true},
    {"keypad 5, Num Lock off", "\x1b[E", {down(kVkClear, 76, 0)}, true},
    {"keypad 5 in application cursor mode", "\x1bOE", {down(kVkClear, 76, 0)}, true},
    {"Ctrl+keypad 5", "\x1b[1;5E", {down(kVkClear, 76, 0, kCtrl)}, true},
    // Keypad 5 is named as with Num Lock off, so Shift means Num Lock is on:
    // the console reports the press with Shift let go (also mlterm, kitty).
    {"Shift+keypad 5", "\x1b[1;2E", {down(kVkClear, 76, 0)}, true},
    {"Ctrl+Shift+keypad 5", "\x1b[1;6E", {down(kVkClear, 76, 0, kCtrl)}, true},
    {"Alt+keypad 6, application keypad",
     "\x1bO3v",
     {down(kVkNumpad0 + 6, 77, 0, kAlt), altUp()},
     true},
    {"keypad Enter, application keypad", "\x1bOM", {down(kVkReturn, 28, '\r', kEnh)}, true},
    {"keypad =", "\x1bOX", {down(kVkOemNecEqual, 89, '=')}, true},
    {"keypad Tab", "\x1bOI", {down(kVkTab, 15, '\t')}, true},
    // xterm's Menu key sends the VT220's Do (F16), as mlterm, kitty, tmux
    // and screen do: the console's Menu (Apps) key, which is no key press.
    {"Menu", "\x1b[29~", {down(kVkApps, 93, 0, kEnh)}, false},
    {"Shift+Menu", "\x1b[29;2~", {down(kVkApps, 93, 0, kEnh | kShift)}, false},
    {"Ctrl+Alt+Menu", "\x1b[29;7~", {down(kVkApps, 93, 0, kEnh | kCtrl | kAlt)}, false},
    {"focus report", "\x1b[I", {eventOf(kFocusEvent)}, false},
    {"SGR mouse report", "\x1b[<0;1;1M", {eventOf(kMouseEvent)}, false},
    {"SGR mouse report past column 223", "\x1b[<0;300;5M", {eventOf(kMouseEvent)}, false},
    {"X10 mouse report past column 223", kX10PastColumn223, {eventOf(kMouseEvent)}, false},
    {"UTF-8 mouse report past column 95", kUtf8PastColumn95, {eventOf(kMouseEvent)}, false},
};

// vt100 and vt220: the application keypad and the editing keypad.
const std::vector<FamilyCase> kVt100AndVt220 = {
    {"PF1", "\x1bOP", {down(kVkF1, 59, 0)}, true},
    {"keypad comma", "\x1bOl", {down(kVkSeparator, 126, ',')}, true},
    {"keypad minus", "\x1bOm", {down(kVkSubtract, 74, '-')}, true},
    {"keypad period", "\x1bOn", {down(kVkDecimal, 83, '.')}, true},
    {"keypad 0", "\x1bOp", {down(kVkNumpad0, 82, '0')}, true},
    {"keypad 9", "\x1bOy", {down(kVkNumpad0 + 9, 73, '9')}, true},
    {"keypad Enter", "\x1bOM", {down(kVkReturn, 28, '\r', kEnh)}, true},
    {"Find", "\x1b[1~", {down(kVkHome, 71, 0, kEnh)}, true},
    {"Select", "\x1b[4~", {down(kVkEnd, 79, 0, kEnh)}, true},
    {"Insert Here", "\x1b[2~", {down(kVkInsert, 82, 0, kEnh)}, true},
    {"F6", "\x1b[17~", {down(kVkF1 + 5, 64, 0)}, true},
    // F13 and F20 come as the Linux console's Shift+F1 and Shift+F8.
    {"F13", "\x1b[25~", {down(kVkF1, 59, 0, kShift)}, true},
    {"F20", "\x1b[34~", {down(kVkF1 + 7, 66, 0, kShift)}, true},
};

const std::vector<FamilyCase> kLinuxConsole = {
    {"F1", "\x1b[[A", {down(kVkF1, 59, 0)}, true},
    {"F5", "\x1b[[E", {down(kVkF1 + 4, 63, 0)}, true},
    {"Shift+F1", "\x1b[25~", {down(kVkF1, 59, 0, kShift)}, true},
    {"Shift+F2", "\x1b[26~", {down(kVkF1 + 1, 60, 0, kShift)}, true},
    {"Shift+F3", "\x1b[28~", {down(kVkF1 + 2, 61, 0, kShift)}, true},
    // The bytes of the Menu key elsewhere, taken as Menu here too.
    {"Shift+F4", "\x1b[29~", {down(kVkApps, 93, 0, kEnh)}, false},
    {"Shift+F5", "\x1b[31~", {down(kVkF1 + 4, 63, 0, kShift)}, true},
    {"Shift+F6", "\x1b[32~", {down(kVkF1 + 5, 64, 0, kShift)}, true},
    {"Shift+F7", "\x1b[33~", {down(kVkF1 + 6, 65, 0, kShift)}, true},
    {"Shift+F8", "\x1b[34~", {down(kVkF1 + 7, 66, 0, kShift)}, true},
    {"keypad 5", "\x1b[G", {down(kVkClear, 76, 0)}, true},
    {"Home", "\x1b[1~", {down(kVkHome, 71, 0, kEnh)}, true},
    {"Delete", "\x1b[3~", {down(kVkDelete, 83, 0, kEnh)}, true},
};

const std::vector<FamilyCase> kRxvt = {
    {"Shift+Up", "\x1b[a", {down(kVkUp, 72, 0, kEnh | kShift)}, true},
    {"Shift+Down", "\x1b[b", {down(kVkDown, 80, 0, kEnh | kShift)}, true},
    {"Shift+Right", "\x1b[c", {down(kVkRight, 77, 0, kEnh | kShift)}, true},
    {"Shift+Left", "\x1b[d", {down(kVkLeft, 75, 0, kEnh | kShift)}, true},
    {"Ctrl+Up", "\x1bOa", {down(kVkUp, 72, 0, kEnh | kCtrl)}, true},
    {"Ctrl+Down", "\x1bOb", {down(kVkDown, 80, 0, kEnh | kCtrl)}, true},
    {"Ctrl+Right", "\x1bOc", {down(kVkRight, 77, 0, kEnh | kCtrl)}, true},
    {"Ctrl+Left", "\x1bOd", {down(kVkLeft, 75, 0, kEnh | kCtrl)}, true},
    {"Home", "\x1b[7~", {down(kVkHome, 71, 0, kEnh)}, true},
    {"Shift+Home", "\x1b[7$", {down(kVkHome, 71, 0, kEnh | kShift)}, true},
    {"Ctrl+Home", "\x1b[7^", {down(kVkHome, 71, 0, kEnh | kCtrl)}, true},
    {"Ctrl+Shift+Home", "\x1b[7@", {down(kVkHome, 71, 0, kEnh | kCtrl | kShift)}, true},
    {"Shift+End", "\x1b[8$", {down(kVkEnd, 79, 0, kEnh | kShift)}, true},
    {"Ctrl+End", "\x1b[8^", {down(kVkEnd, 79, 0, kEnh | kCtrl)}, true},
    {"Shift+Insert", "\x1b[2$", {down(kVkInsert, 82, 0, kEnh | kShift)}, true},
    {"Ctrl+Delete", "\x1b[3^", {down(kVkDelete, 83, 0, kEnh | kCtrl)}, true},
    {"Shift+Page Up", "\x1b[5$", {down(kVkPrior, 73, 0, kEnh | kShift)}, true},
    {"Ctrl+Page Down", "\x1b[6^", {down(kVkNext, 81, 0, kEnh | kCtrl)}, true},
    {"Alt+Shift+Home", "\x1b\x1b[7$", {down(kVkHome, 71, 0, kEnh | kAlt | kShift)}, true},
    {"F1", "\x1b[11~", {down(kVkF1, 59, 0)}, true},
    {"Ctrl+F1", "\x1b[11^", {down(kVkF1, 59, 0, kCtrl)}, true},
    // Shift+F1 and F11 are the same bytes; so are Shift+F3 and the Linux
    // console's Shift+F1.
    {"Shift+F1", "\x1b[23~", {down(kVkF1 + 10, 87, 0)}, true},
    {"Ctrl+Shift+F1", "\x1b[23^", {down(kVkF1 + 10, 87, 0, kCtrl)}, true},
    {"Shift+F3", "\x1b[25~", {down(kVkF1, 59, 0, kShift)}, true},
    {"Ctrl+Shift+F10", "\x1b[34^", {down(kVkF1 + 7, 66, 0, kCtrl | kShift)}, true},
    {"Shift+F11", "\x1b[23$", {down(kVkF1 + 10, 87, 0, kShift)}, true},
    {"Ctrl+Shift+F12", "\x1b[24@", {down(kVkF1 + 11, 88, 0, kCtrl | kShift)}, true},
    {"urxvt mouse report", "\x1b[32;5;5M", {eventOf(kMouseEvent)}, false},
    // urxvt's X10 reports send 32 plus the column (and row) modulo 256 and
    // stop at a NUL: at column 224 the report ends after its button byte,
    // from 225 on the coordinates are control bytes.
    {"X10 mouse at column 224, cut at its NUL", "\x1b[M ", {eventOf(kMouseEvent)}, false},
    {"X10 mouse at column 224, then more reports",
     "\x1b[M \x1b[M#\x1b[M !!",
     {eventOf(kMouseEvent), eventOf(kMouseEvent), eventOf(kMouseEvent)},
     false},
    {"X10 mouse at column 224, then a key",
     "\x1b[M x",
     {eventOf(kMouseEvent)},
     false},  // the key is taken for the row: one report, never a key
    {"X10 mouse at row 224, cut at its NUL",
     "\x1b[M !\x1b[M !",
     {eventOf(kMouseEvent), eventOf(kMouseEvent)},
     false},
    {"X10 mouse at column 225", "\x1b[M \x01!", {eventOf(kMouseEvent)}, false},
    {"X10 mouse at column 237 and row 255", "\x1b[M \r\x1f", {eventOf(kMouseEvent)}, false},
    {"X10 mouse at column 251 (ESC)", "\x1b[M \x1b!", {eventOf(kMouseEvent)}, false},
    {"X10 mouse at column 251 and row 59 (ESC [)", "\x1b[M \x1b[", {eventOf(kMouseEvent)}, false},
    {"X10 mouse at column 251, then a key",
     "\x1b[M \x1b!\x1b[A",
     {eventOf(kMouseEvent), down(kVkUp, 72, 0, kEnh)},
     true},
    {"X10 motion reports past column 224",
     "\x1b[M@\x05!\x1b[M@\x06!\x1b[M@\x07\x01",
     {eventOf(kMouseEvent), eventOf(kMouseEvent), eventOf(kMouseEvent)},
     false},
    // With motion tracking in the UTF-8 form (1003 and 1005), motion after
    // a wheel event carries the raw button byte 0x81.
    {"UTF-8 motion with a raw button byte, column 96",
     "\x1b[M\x81\xc2\x80!",
     {eventOf(kMouseEvent)},
     false},
    {"UTF-8 motion with a raw button byte, column and row past 95, then a key",
     "\x1b[M\x81\xc3\xbf\xc2\x85\x1b[M\x81\xc2\x80\xc2\x85"
     "a",
     {eventOf(kMouseEvent), eventOf(kMouseEvent), down('A', 30, 'a')},
     true},
    {"UTF-8 motion with a raw button byte, column below 96",
     "\x1b[M\x81!!",
     {eventOf(kMouseEvent)},
     false},
    // Menu (and rxvt's Shift+F6, the same bytes): see xterm's.
    {"Menu", "\x1b[29~", {down(kVkApps, 93, 0, kEnh)}, false},
};

// Keys as xterm's modifyOtherKeys ("CSI 27 ; m ; k ~") and the CSI u form
// ("CSI k ; m u") send them, in terminals configured for those.
const std::vector<FamilyCase> kModifiedKeyForms = {
    {"Ctrl+a, modifyOtherKeys", "\x1b[27;5;97~", {down('A', 30, 0x01, kCtrl)}, true},
    {"Ctrl+Shift+A, modifyOtherKeys", "\x1b[27;6;65~", {down('A', 30, 0x01, kCtrl | kShift)}, true},
    {"Alt+x, modifyOtherKeys", "\x1b[27;3;120~", {down('X', 45, 'x', kAlt)}, true},
    {"Shift+Space, modifyOtherKeys", "\x1b[27;2;32~", {down(kVkSpace, 57, ' ', kShift)}, true},
    {"Ctrl+Enter, modifyOtherKeys", "\x1b[27;5;13~", {down(kVkReturn, 28, '\n', kCtrl)}, true},
    // The console gives these no character, and their cells are not extended.
    {"Ctrl+1, modifyOtherKeys", "\x1b[27;5;49~", {down('1', 2, 0, kCtrl)}, false},
    {"Ctrl+Tab, modifyOtherKeys", "\x1b[27;5;9~", {down(kVkTab, 15, 0, kCtrl)}, false},
    {"Ctrl+@, modifyOtherKeys", "\x1b[27;6;64~", {down('2', 3, 0, kCtrl | kShift)}, false},
    {"Ctrl+a, CSI u", "\x1b[97;5u", {down('A', 30, 0x01, kCtrl)}, true},
    {"Esc, CSI u", "\x1b[27u", {down(kVkEscape, 1, 0x1B)}, true},
    {"Shift+Enter, CSI u", "\x1b[13;2u", {down(kVkReturn, 28, '\r', kShift)}, true},
    {"Ctrl+Backspace, CSI u", "\x1b[127;5u", {down(kVkBack, 14, 0x7F, kCtrl)}, true},
    {"Ctrl+[, CSI u", "\x1b[91;5u", {down(kVkOem4, 26, 0x1B, kCtrl)}, true},
    {"Ctrl+e acute, CSI u", "\x1b[233;5u", {down(0, 0, 0xE9, kCtrl)}, true},
    {"Ctrl+euro sign, CSI u", "\x1b[8364;5u", {down(0, 0, '?', kCtrl)}, true},
    {"sub-parameters are skipped", "\x1b[97:65;6:1u", {down('A', 30, 0x01, kCtrl | kShift)}, true},
    // Sent only under kitty's protocol, which is never asked for.
    {"kitty's left Shift alone", "\x1b[57441;2u", {}, false},
};

// st's own key table, with the keypad not in application mode (Alt and
// Ctrl+Shift send the plain key's bytes).
const std::vector<FamilyCase> kSt = {
    {"Insert, keypad Insert", "\x1b[4h", {down(kVkInsert, 82, 0, kEnh)}, true},
    {"Delete, keypad Delete", "\x1b[P", {down(kVkDelete, 83, 0, kEnh)}, true},
    {"Shift+keypad Insert", "\x1b[4l", {down(kVkInsert, 82, 0, kEnh | kShift)}, true},
    {"Ctrl+Insert", "\x1b[L", {down(kVkInsert, 82, 0, kEnh | kCtrl)}, true},
    {"Shift+Delete", "\x1b[2K", {down(kVkDelete, 83, 0, kEnh | kShift)}, true},
    {"Ctrl+Delete", "\x1b[M", {down(kVkDelete, 83, 0, kEnh | kCtrl)}, true},
    {"Shift+Home", "\x1b[2J", {down(kVkHome, 71, 0, kEnh | kShift)}, true},
    {"Shift+End", "\x1b[K", {down(kVkEnd, 79, 0, kEnh | kShift)}, true},
    {"Ctrl+End", "\x1b[J", {down(kVkEnd, 79, 0, kEnh | kCtrl)}, true},
    {"Alt+Shift+Home", "\x1b\x1b[2J", {down(kVkHome, 71, 0, kEnh | kAlt | kShift)}, true},
    {"Ctrl+Delete, then Up",
     "\x1b[M\x1b[A",
     {down(kVkDelete, 83, 0, kEnh | kCtrl), down(kVkUp, 72, 0, kEnh)},
     true},
    {"X10 mouse report", "\x1b[M !!", {eventOf(kMouseEvent)}, false},
    {"focus report", "\x1b[O", {eventOf(kFocusEvent)}, false},
};

// kitty: keys without a legacy encoding come as "CSI number u" with numbers
// of its own; the keypad's are Alt+keypad compositions as on the console.
const std::vector<FamilyCase> kKitty = {
    // The console's Pause, Print Screen and SysRq are no key presses.
    {"Pause", "\x1b[57362u", {down(kVkPause, 69, 0)}, false},
    {"Print", "\x1b[57361u", {down(kVkSnapshot, 55, 0, kEnh)}, false},
    {"Alt+Print (SysRq)", "\x1b[57361;3u", {down(kVkSnapshot, 84, 0, kAlt)}, false},
    {"Alt+keypad 6", "\x1b[57405;3u", {down(kVkNumpad0 + 6, 77, 0, kAlt), altUp()}, true},
    {"Alt+keypad 6, 5",
     "\x1b[57405;3u\x1b[57404;3u",
     {down(kVkNumpad0 + 6, 77, 0, kAlt), down(kVkNumpad0 + 5, 76, 0, kAlt), altUp()},
     true},
    // A composition of 0 gives nothing.
    {"Alt+keypad 0", "\x1b[57399;3u", {down(kVkNumpad0, 82, 0, kAlt), altUp()}, false},
    {"Alt+keypad 9, a focus report",
     "\x1b[57408;3u\x1b[I",
     {down(kVkNumpad0 + 9, 73, 0, kAlt), eventOf(kFocusEvent), altUp()},
     true},
    {"Alt+keypad 1, then x without Alt",
     "\x1b[57400;3ux",
     {down(kVkNumpad0 + 1, 79, 0, kAlt), altUp(), down('X', 45, 'x')},
     true},
    {"Alt+keypad 1, then Alt+x",
     "\x1b[57400;3u\x1bx",
     {down(kVkNumpad0 + 1, 79, 0, kAlt), down('X', 45, 'x', kAlt)},
     true},
    {"Alt+keypad Enter", "\x1b[57414;3u", {down(kVkReturn, 28, '\r', kEnh | kAlt)}, true},
    {"Alt+keypad minus", "\x1b[57412;3u", {down(kVkSubtract, 74, '-', kAlt)}, true},
    {"Shift+keypad 4 (keypad Left)", "\x1b[57417;2u", {down(kVkLeft, 75, 0)}, true},
    {"Shift+keypad 5", "\x1b[1;2E", {down(kVkClear, 76, 0)}, true},
    {"Ctrl+keypad Delete", "\x1b[57426;5u", {down(kVkDelete, 83, 0, kCtrl)}, true},
};

const struct {
  const char* family;
  const std::vector<FamilyCase>& cases;
} kFamilies[] = {
    {"every terminal", kEveryTerminal},
    {"xterm, tmux, screen", kXterm},
    {"vt100, vt220", kVt100AndVt220},
    {"Linux console", kLinuxConsole},
    {"rxvt, urxvt", kRxvt},
    {"st", kSt},
    {"kitty", kKitty},
    {"modifyOtherKeys, CSI u", kModifiedKeyForms},
};

// Every case with bytes and records: the decoder's own, then the families'.
std::vector<DecodeCase> allCases() {
  std::vector<DecodeCase> cases = decodeCases();
  for (const auto& family : kFamilies) {
    for (const FamilyCase& c : family.cases) {
      cases.push_back({c.name, c.bytes, c.records});
    }
  }
  return cases;
}

TEST(TerminalDecoder, EachFamilysKeysAreTheConsolesKeys) {
  for (const auto& family : kFamilies) {
    for (const FamilyCase& c : family.cases) {
      SCOPED_TRACE(std::string(family.family) + ": " + c.name);
      EXPECT_EQ(decode(c.bytes), c.records);
      testing::FakeConsolePlatform platform;
      ConsoleServices services(platform);
      services.prepareConsoleInput();
      TerminalDecoder decoder;
      Collect sink;
      decoder.feed(bytesOf(c.bytes), sink);
      decoder.flush(sink);
      platform.pending.assign(sink.records.begin(), sink.records.end());
      EXPECT_EQ(services.keyHit(), c.endsPause);
    }
  }
}

TEST(TerminalDecoder, DecodesKeysAndReports) {
  for (const DecodeCase& c : allCases()) {
    EXPECT_EQ(decode(c.bytes), c.records) << c.name;
  }
}

// Reads can end anywhere: fed in two parts, every case decodes the same as
// when fed whole.
TEST(TerminalDecoder, SplitFeedsDecodeTheSame) {
  for (const DecodeCase& c : allCases()) {
    const std::vector<std::uint8_t> bytes = bytesOf(c.bytes);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      TerminalDecoder decoder;
      Collect sink;
      decoder.feed(std::span(bytes).first(cut), sink);
      decoder.feed(std::span(bytes).subspan(cut), sink);
      decoder.flush(sink);
      EXPECT_EQ(describeAll(sink.records), c.records) << c.name << " cut at " << cut;
    }
  }
}

TEST(TerminalDecoder, ByteByByteFeedsDecodeTheSame) {
  for (const DecodeCase& c : allCases()) {
    TerminalDecoder decoder;
    Collect sink;
    for (std::uint8_t b : bytesOf(c.bytes)) decoder.feed(std::span(&b, 1), sink);
    decoder.flush(sink);
    EXPECT_EQ(describeAll(sink.records), c.records) << c.name;
  }
}

TEST(TerminalDecoder, LoneEscWaitsForTheFlush) {
  TerminalDecoder decoder;
  Collect sink;
  decoder.feed(bytesOf("a\x1b"), sink);
  EXPECT_EQ(describeAll(sink.records), (std::vector<std::string>{down('A', 30, 'a')}));
  EXPECT_TRUE(decoder.hasPending());
  decoder.flush(sink);
  EXPECT_FALSE(decoder.hasPending());
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(describe(sink.records[1]), down(kVkEscape, 1, 0x1B));
  decoder.flush(sink);  // nothing left
  EXPECT_EQ(sink.records.size(), 2u);
}

TEST(TerminalDecoder, OverlongSequenceIsDroppedAndDecodingGoesOn) {
  const std::string body(200, '1');
  EXPECT_EQ(decode("\x1b[" + body + "Ab"), (std::vector<std::string>{down('B', 48, 'b')}));
  EXPECT_EQ(decode("\x1b[" + body + "\x01"),
            (std::vector<std::string>{down('A', 30, 0x01, kCtrl)}));
}

// Random bytes, fed in random pieces: the decoder never holds more than its
// limit, gives at most one record per byte plus the flush, and ends empty.
TEST(TerminalDecoder, ArbitraryBytesNeverWedgeTheDecoder) {
  std::mt19937 random(20261213);
  const std::string alphabet = "\x1b[O;<M~0123456789ABPZIam\x80\xc3\xe2\xf0\x01\x7f";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes(random() % 80);
    for (std::uint8_t& b : bytes) {
      b = (random() % 4 == 0) ? static_cast<std::uint8_t>(random())
                              : static_cast<std::uint8_t>(alphabet[random() % alphabet.size()]);
    }
    TerminalDecoder decoder;
    Collect sink;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % 8, bytes.size() - at);
      decoder.feed(std::span(bytes).subspan(at, piece), sink);
      at += piece;
    }
    decoder.flush(sink);
    ASSERT_FALSE(decoder.hasPending()) << "round " << round;
    ASSERT_LE(sink.records.size(), bytes.size()) << "round " << round;
  }
}

// What a key typed at a terminal does to the pause, with the decoder's
// records fed through the key test and the US keyboard mapping.
TEST(TerminalDecoder, TerminalKeysEndThePauseAsConsoleKeysWould) {
  const struct {
    const char* name;
    std::string bytes;
    bool hit;
  } cases[] = {
      {"letter", "q", true},
      {"Ctrl+S", "\x13", true},
      {"Esc", "\x1b", true},
      {"Alt+x", "\x1bx", true},
      {"Up", "\x1b[A", true},
      {"Ctrl+Alt+Delete", "\x1b[3;7~", true},
      {"Page Down", "\x1b[6~", true},
      {"F1", "\x1bOP", true},
      {"Shift+F12", "\x1b[24;2~", true},
      {"UTF-8 character", "\xe2\x82\xac", true},
      {"focus reports", "\x1b[I\x1b[O", false},
      {"mouse reports", "\x1b[M !!\x1b[<0;1;1M\x1b[<0;1;1m", false},
      {"unknown sequence", "\x1b[99~", false},
      {"reports among st's keys", "\x1b[M !!\x1b[I\x1b[<0;1;1m", false},
      {"wide mouse reports", kX10PastColumn223 + kUtf8PastColumn95, false},
  };
  for (const auto& c : cases) {
    testing::FakeConsolePlatform platform;
    TerminalDecoder decoder;
    Collect sink;
    decoder.feed(bytesOf(c.bytes), sink);
    decoder.flush(sink);
    platform.pending.assign(sink.records.begin(), sink.records.end());
    ConsoleServices services(platform);
    services.prepareConsoleInput();
    EXPECT_EQ(services.keyHit(), c.hit) << c.name;
    EXPECT_EQ(platform.faults, std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace flipenc
