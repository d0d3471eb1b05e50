#include "console/terminal_decoder.h"

#include <algorithm>
#include <iterator>

#include "console/key_tables.h"
#include "console/us_keyboard.h"

namespace flipenc {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kEsc = 0x1B;
// Longest run of parameter and intermediate bytes accepted in a control
// sequence; anything longer is taken as garbage.
constexpr std::size_t kMaxSequenceBody = 32;
// Parameters can carry a Unicode code point.
constexpr std::uint32_t kMaxParameter = 0x10FFFF + 1;
constexpr std::size_t kMaxParameters = 4;
// Stands for a character the 8-bit character field cannot hold.
constexpr char kUnmappable = '?';

// One run of decoding over the pending bytes.
struct Context {
  RecordSink& sink;
  bool final;             // no more bytes follow: resolve what is unfinished
  bool overlong = false;  // the item taken was the start of an overlong sequence
};

InputRecord eventRecord(std::uint16_t eventType) {
  InputRecord record;
  record.eventType = eventType;
  return record;
}

void emitAscii(std::uint8_t byte, std::uint32_t extraState, RecordSink& sink) {
  const AsciiKey key = usAsciiKey(byte);
  std::uint32_t state = extraState;
  if (key.shift) state |= kShiftPressed;
  if (key.ctrl) state |= kLeftCtrlPressed;
  sink.emit(keyDownRecord(key.virtualKey, key.scanCode, static_cast<char>(key.character), state));
}

// A character of 8 bits or '?' for a code point beyond them.
char characterOf(std::uint32_t codePoint) {
  return codePoint < 0x100 ? static_cast<char>(codePoint) : kUnmappable;
}

// The xterm modifier parameter is 1 plus a bit set: Shift 1, Alt 2, Ctrl 4,
// Meta 8 (taken as Alt).
std::uint32_t modifierState(std::uint32_t parameter) {
  if (parameter < 2) return 0;
  const std::uint32_t bits = parameter - 1;
  std::uint32_t state = 0;
  if ((bits & 1) != 0) state |= kShiftPressed;
  if ((bits & (2 | 8)) != 0) state |= kLeftAltPressed;
  if ((bits & 4) != 0) state |= kLeftCtrlPressed;
  return state;
}

struct SpecialKey {
  std::uint16_t virtualKey;
  std::uint16_t scanCode;
  bool enhanced;
  char character;
  std::uint32_t modifiers = 0;  // held for the key whatever the sequence says
  // A keypad key that the terminal names as with Num Lock off: with Shift
  // it means Num Lock is on and Shift turned the key around, and Windows
  // reports such a press with Shift let go.
  bool shiftFlipsNumLock = false;
};

constexpr bool isKeypadDigit(std::uint16_t virtualKey) {
  return virtualKey >= kVkNumpad0 && virtualKey <= kVkNumpad0 + 9;
}

// Alt let go: the key-up that releases an Alt+keypad composition.
InputRecord altReleaseRecord() {
  InputRecord record = keyDownRecord(kVkMenu, kScanAlt, 0, 0);
  record.keyEvent.bKeyDown = 0;
  return record;
}

// A terminal sends no key-ups, so the end of Alt held for keypad digits is
// inferred: it is let go before the next key typed without Alt, or when no
// more bytes come (the flush).
class AltRelease : public RecordSink {
 public:
  AltRelease(RecordSink& out, bool& composing) : out_(out), composing_(composing) {}

  void emit(const InputRecord& record) override {
    if (record.eventType == kKeyEvent) {
      const KeyEventRecord& key = record.keyEvent;
      if (composing_ && (key.dwControlKeyState & kAltMask) == 0) out_.emit(altReleaseRecord());
      composing_ = isKeypadDigit(key.wVirtualKeyCode) && isAltOnly(key.dwControlKeyState);
    }
    out_.emit(record);
  }

 private:
  RecordSink& out_;
  bool& composing_;
};

constexpr SpecialKey kHome{kVkHome, kScanHome, true, 0};
constexpr SpecialKey kEnd{kVkEnd, kScanEnd, true, 0};
constexpr SpecialKey kInsert{kVkInsert, kScanInsert, true, 0};
constexpr SpecialKey kDelete{kVkDelete, kScanDelete, true, 0};
constexpr SpecialKey kPageUp{kVkPrior, kScanPageUp, true, 0};
constexpr SpecialKey kPageDown{kVkNext, kScanPageDown, true, 0};

constexpr SpecialKey kUp{kVkUp, kScanUp, true, 0};
constexpr SpecialKey kDown{kVkDown, kScanDown, true, 0};
constexpr SpecialKey kRight{kVkRight, kScanRight, true, 0};
constexpr SpecialKey kLeft{kVkLeft, kScanLeft, true, 0};
constexpr SpecialKey kPause{kVkPause, kScanPause, false, 0};
constexpr SpecialKey kPrintScreen{kVkSnapshot, kScanPrintScreen, true, 0};
// Print Screen with Alt is SysRq, a scan code of its own.
constexpr SpecialKey kSysRq{kVkSnapshot, kScanSysRq, false, 0};
// The Menu key: no character, enhanced, and no key press on the console.
constexpr SpecialKey kMenu{kVkApps, kScanApps, true, 0};

// The keypad's cursor and editing keys (Num Lock off): no character, not
// enhanced.
constexpr SpecialKey onKeypad(SpecialKey key) {
  key.enhanced = false;
  key.shiftFlipsNumLock = true;
  return key;
}

constexpr SpecialKey kKeypad5 = onKeypad({kVkClear, kScanKeypad5, false, 0});

// The keypad with Num Lock on.
constexpr std::uint16_t kKeypadDigitScanCodes[] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};

constexpr SpecialKey keypadDigit(int digit) {
  return {static_cast<std::uint16_t>(kVkNumpad0 + digit), kKeypadDigitScanCodes[digit], false,
          static_cast<char>('0' + digit)};
}

constexpr SpecialKey kKeypadEnter{kVkReturn, kScanEnter, true, '\r'};
constexpr SpecialKey kKeypadEqual{kVkOemNecEqual, kScanKeypadEqual, false, '='};
constexpr SpecialKey kKeypadMultiply{kVkMultiply, 55, false, '*'};
constexpr SpecialKey kKeypadAdd{kVkAdd, 78, false, '+'};
constexpr SpecialKey kKeypadComma{kVkSeparator, kScanKeypadComma, false, ','};
constexpr SpecialKey kKeypadSubtract{kVkSubtract, 74, false, '-'};
constexpr SpecialKey kKeypadDecimal{kVkDecimal, 83, false, '.'};
constexpr SpecialKey kKeypadDivide{kVkDivide, 53, true, '/'};

constexpr SpecialKey functionKey(int number) {
  const std::uint16_t scan = number <= 10 ? static_cast<std::uint16_t>(kScanF1 + number - 1)
                                          : static_cast<std::uint16_t>(kScanF11 + number - 11);
  return {static_cast<std::uint16_t>(kVkF1 + number - 1), scan, false, 0};
}

constexpr SpecialKey shifted(SpecialKey key) {
  key.modifiers |= kShiftPressed;
  return key;
}

constexpr SpecialKey withCtrl(SpecialKey key) {
  key.modifiers |= kLeftCtrlPressed;
  return key;
}

// Keys named by the final byte of CSI or SS3: cursor keys, Home, End and
// (xterm) F1..F4.
struct FinalKey {
  std::uint8_t final;
  SpecialKey key;
};

constexpr FinalKey kFinalKeys[] = {
    {'A', kUp},
    {'B', kDown},
    {'C', kRight},
    {'D', kLeft},
    {'H', kHome},
    {'F', kEnd},
    {'E', kKeypad5},  // xterm
    {'G', kKeypad5},  // Linux console
    {'P', functionKey(1)},
    {'Q', functionKey(2)},
    {'R', functionKey(3)},
    {'S', functionKey(4)},
};

// rxvt's cursor keys with a modifier: Shift with "CSI a".."d", Ctrl with
// "SS3 a".."d".
constexpr FinalKey kRxvtArrows[] = {{'a', kUp}, {'b', kDown}, {'c', kRight}, {'d', kLeft}};

// Keys named by the number of "CSI number ~" (VT, Linux console, rxvt).
struct TildeKey {
  std::uint32_t number;
  SpecialKey key;
};

constexpr TildeKey kTildeKeys[] = {
    {1, kHome},
    {2, kInsert},
    {3, kDelete},
    {4, kEnd},
    {5, kPageUp},
    {6, kPageDown},
    {7, kHome},
    {8, kEnd},
    {11, functionKey(1)},
    {12, functionKey(2)},
    {13, functionKey(3)},
    {14, functionKey(4)},
    {15, functionKey(5)},
    {17, functionKey(6)},
    {18, functionKey(7)},
    {19, functionKey(8)},
    {20, functionKey(9)},
    {21, functionKey(10)},
    {23, functionKey(11)},
    {24, functionKey(12)},
    // F13 to F20 of a VT220 keyboard: the Linux console sends them for
    // Shift+F1 to F8. (rxvt sends them for Shift+F3 to F10; an F-key with
    // Shift either way.)
    {25, shifted(functionKey(1))},
    {26, shifted(functionKey(2))},
    {28, shifted(functionKey(3))},
    // F16 is the VT220's Do key, and xterm, urxvt, mlterm, kitty, tmux and
    // screen send it for the PC's Menu key, by far the more common source:
    // Menu, then, on every terminal (the Linux console's Shift+F4 and
    // rxvt's Shift+F6 are the same bytes).
    {29, kMenu},
    {31, shifted(functionKey(5))},
    {32, shifted(functionKey(6))},
    {33, shifted(functionKey(7))},
    {34, shifted(functionKey(8))},
};

// rxvt ends "CSI number" with its modifiers instead of "~".
std::uint32_t rxvtFinalState(std::uint8_t final) {
  switch (final) {
    case '$':
      return kShiftPressed;
    case '^':
      return kLeftCtrlPressed;
    case '@':
      return kLeftCtrlPressed | kShiftPressed;
    default:
      return 0;
  }
}

// The numeric keypad in application mode: "SS3 final" (vt100 and xterm).
constexpr FinalKey kKeypadKeys[] = {
    {'M', kKeypadEnter},    {'I', {kVkTab, kScanTab, false, '\t'}},
    {'X', kKeypadEqual},    {'j', kKeypadMultiply},
    {'k', kKeypadAdd},      {'l', kKeypadComma},
    {'m', kKeypadSubtract}, {'n', kKeypadDecimal},
    {'o', kKeypadDivide},   {'p', keypadDigit(0)},
    {'q', keypadDigit(1)},  {'r', keypadDigit(2)},
    {'s', keypadDigit(3)},  {'t', keypadDigit(4)},
    {'u', keypadDigit(5)},  {'v', keypadDigit(6)},
    {'w', keypadDigit(7)},  {'x', keypadDigit(8)},
    {'y', keypadDigit(9)},
};

// st's default key table, with the keypad not in application mode: keys
// sent as "CSI final" or "CSI number final", sequences that are output
// controls in other dialects. Number 0 stands for none. The keypad's Insert
// and Delete send the same, and so do both with Alt or Ctrl+Shift.
struct StKey {
  std::uint32_t number;
  std::uint8_t final;
  SpecialKey key;
};

constexpr StKey kStKeys[] = {
    {4, 'h', kInsert},        {4, 'l', shifted(kInsert)}, {0, 'L', withCtrl(kInsert)},
    {0, 'P', kDelete},        {2, 'K', shifted(kDelete)}, {0, 'M', withCtrl(kDelete)},
    {2, 'J', shifted(kHome)}, {0, 'K', shifted(kEnd)},    {0, 'J', withCtrl(kEnd)},
};

// The keys that kitty numbers in the private use area and sends as
// "CSI number u" even when its keyboard protocol is not asked for: keys
// with no legacy encoding, the keypad's under Alt among them.
struct KittyKey {
  std::uint32_t code;
  SpecialKey key;
};

constexpr std::uint32_t kKittyPrintScreen = 57361;

constexpr KittyKey kKittyKeys[] = {
    {kKittyPrintScreen, kPrintScreen},
    {57362, kPause},
    {57399, keypadDigit(0)},
    {57400, keypadDigit(1)},
    {57401, keypadDigit(2)},
    {57402, keypadDigit(3)},
    {57403, keypadDigit(4)},
    {57404, keypadDigit(5)},
    {57405, keypadDigit(6)},
    {57406, keypadDigit(7)},
    {57407, keypadDigit(8)},
    {57408, keypadDigit(9)},
    {57409, kKeypadDecimal},
    {57410, kKeypadDivide},
    {57411, kKeypadMultiply},
    {57412, kKeypadSubtract},
    {57413, kKeypadAdd},
    {57414, kKeypadEnter},
    {57415, kKeypadEqual},
    {57416, kKeypadComma},
    {57417, onKeypad(kLeft)},
    {57418, onKeypad(kRight)},
    {57419, onKeypad(kUp)},
    {57420, onKeypad(kDown)},
    {57421, onKeypad(kPageUp)},
    {57422, onKeypad(kPageDown)},
    {57423, onKeypad(kHome)},
    {57424, onKeypad(kEnd)},
    {57425, onKeypad(kInsert)},
    {57426, onKeypad(kDelete)},
    {57427, kKeypad5},
};

void emitSpecial(const SpecialKey& key, std::uint32_t state, RecordSink& sink) {
  state |= key.modifiers;
  if (key.shiftFlipsNumLock) state &= ~kShiftPressed;
  if (key.enhanced) state |= kEnhancedKey;
  // A keypad digit typed with Alt alone is part of a character code being
  // composed: the console gives it no character.
  const char character = isKeypadDigit(key.virtualKey) && isAltOnly(state) ? 0 : key.character;
  sink.emit(keyDownRecord(key.virtualKey, key.scanCode, character, state));
}

template <typename Table, typename Match>
const SpecialKey* findKey(const Table& table, Match match) {
  for (const auto& entry : table) {
    if (match(entry)) return &entry.key;
  }
  return nullptr;
}

const SpecialKey* finalKey(std::uint8_t final) {
  return findKey(kFinalKeys, [final](const FinalKey& e) { return e.final == final; });
}

const SpecialKey* stKey(std::uint32_t number, std::uint8_t final) {
  return findKey(
      kStKeys, [number, final](const StKey& e) { return e.number == number && e.final == final; });
}

const SpecialKey* kittyKey(std::uint32_t code, std::uint32_t state) {
  if (code == kKittyPrintScreen && (state & kAltMask) != 0) return &kSysRq;
  return findKey(kKittyKeys, [code](const KittyKey& e) { return e.code == code; });
}

// The numeric parameters of a control sequence, "1;5" → {1, 5}; empty
// fields are 0.
struct Parameters {
  std::array<std::uint32_t, kMaxParameters> values{};
  std::size_t count = 0;
  bool isPrivate = false;  // starts with one of < = > ?
  std::uint8_t marker = 0;

  std::uint32_t at(std::size_t index) const { return index < count ? values[index] : 0; }
};

Parameters parseParameters(Bytes body) {
  Parameters p;
  if (!body.empty() && body[0] >= '<' && body[0] <= '?') {
    p.isPrivate = true;
    p.marker = body[0];
    body = body.subspan(1);
  }
  if (body.empty()) return p;
  p.count = 1;
  bool subParameter = false;  // after ':', up to the next ';': not read
  for (std::uint8_t b : body) {
    if (b == ';') {
      if (p.count == kMaxParameters) break;
      ++p.count;
      subParameter = false;
    } else if (b == ':') {
      subParameter = true;
    } else if (b >= '0' && b <= '9' && !subParameter) {
      std::uint32_t& v = p.values[p.count - 1];
      v = std::min(kMaxParameter, v * 10 + (b - '0'));
    }
  }
  return p;
}

// A key named by its character, with the xterm modifier parameter: xterm's
// modifyOtherKeys ("CSI 27 ; m ; k ~") and the CSI u form ("CSI k ; m u").
// The record is the one the console gives for that key and modifiers.
void emitCharacterKey(std::uint32_t codePoint, std::uint32_t modifiers, std::uint32_t extraState,
                      RecordSink& sink) {
  std::uint32_t state = extraState | modifierState(modifiers);
  const bool ctrl = (state & kLeftCtrlPressed) != 0;
  if (codePoint >= 0x80) {
    // Private-use code points are kitty's numbers for keys without a
    // character; those it sends only when asked for are dropped.
    if (codePoint >= 0xE000 && codePoint <= 0xF8FF) {
      if (const SpecialKey* key = kittyKey(codePoint, state); key != nullptr) {
        emitSpecial(*key, state, sink);
      }
      return;
    }
    sink.emit(keyDownRecord(0, 0, characterOf(codePoint), state));
    return;
  }
  const auto byte = static_cast<std::uint8_t>(codePoint);
  const AsciiKey key = usAsciiKey(byte);
  if (key.virtualKey == 0) return;
  if (key.shift) state |= kShiftPressed;
  if (key.ctrl) state |= kLeftCtrlPressed;
  const std::uint8_t character = ctrl ? usCtrlCharacter(byte) : key.character;
  sink.emit(keyDownRecord(key.virtualKey, key.scanCode, static_cast<char>(character), state));
}

void emitCsi(Bytes body, std::uint8_t final, std::uint32_t extraState, RecordSink& sink) {
  const Parameters p = parseParameters(body);
  if (p.marker == '<' && (final == 'M' || final == 'm')) {
    sink.emit(eventRecord(kMouseEvent));  // SGR mouse report
    return;
  }
  if (p.isPrivate) return;
  if (final == 'M' && p.count > 0) {
    sink.emit(eventRecord(kMouseEvent));  // urxvt mouse report
    return;
  }
  if ((final == 'I' || final == 'O') && p.count == 0) {
    sink.emit(eventRecord(kFocusEvent));
    return;
  }
  if (final == 'u' && p.count > 0) {
    emitCharacterKey(p.at(0), p.at(1), extraState, sink);
    return;
  }
  if (final == '~' && p.at(0) == 27 && p.count >= 3) {
    emitCharacterKey(p.at(2), p.at(1), extraState, sink);
    return;
  }
  std::uint32_t state = extraState | modifierState(p.at(1));
  if (final == 'Z') {
    emitSpecial({kVkTab, kScanTab, false, '\t'}, state | kShiftPressed, sink);
    return;
  }
  const SpecialKey* key = nullptr;
  if (final == '~' || rxvtFinalState(final) != 0) {
    const std::uint32_t number = p.at(0);
    key = findKey(kTildeKeys, [number](const TildeKey& e) { return e.number == number; });
    state |= rxvtFinalState(final);
  } else if (p.count == 0 && final >= 'a' && final <= 'd') {
    key = findKey(kRxvtArrows, [final](const FinalKey& e) { return e.final == final; });
    state |= kShiftPressed;
  } else if (const SpecialKey* st = p.count <= 1 ? stKey(p.at(0), final) : nullptr; st != nullptr) {
    key = st;
  } else if (const SpecialKey* named = finalKey(final); named != nullptr) {
    // F1..F4 come with modifiers here ("CSI P" alone is st's Delete).
    const bool functionKeyFinal = final >= 'P' && final <= 'S';
    if (!functionKeyFinal || p.count > 0) key = named;
  }
  if (key != nullptr) emitSpecial(*key, state, sink);
}

constexpr bool isContinuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// One character of text: ASCII, or a UTF-8 sequence. A byte that starts no
// valid sequence stands for itself.
std::size_t decodeCharacter(Bytes s, Context& ctx, std::uint32_t extraState) {
  const bool final = ctx.final;
  RecordSink& sink = ctx.sink;
  const std::uint8_t lead = s[0];
  if (lead < 0x80) {
    emitAscii(lead, extraState, sink);
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  }
  std::size_t taken = 1;
  while (length != 0 && taken < length && taken < s.size() && isContinuation(s[taken])) {
    codePoint = (codePoint << 6) | (s[taken] & 0x3F);
    ++taken;
  }
  if (length != 0 && taken < length && taken == s.size() && !final) return 0;  // split
  char character = static_cast<char>(lead);
  if (length != 0 && taken == length) character = characterOf(codePoint);
  sink.emit(keyDownRecord(0, 0, character, extraState));
  return taken;
}

// The three fields of an X10 mouse report after "CSI M": button, column
// and row, each 32 plus its value in a byte. Past column or row 223 xterm
// sends NUL; urxvt sends 32 plus the value modulo 256, control bytes from
// 225 on, and, as it writes the report as a C string, nothing from a NUL
// on: at 224 (and 480) the report ends early, where the bytes end or the
// next report begins. In the UTF-8 form (mode 1005) a value from 96 on is
// a two-byte character, though urxvt sends the button as a raw byte (0x81
// for motion after a wheel event).
struct MouseReport {
  std::size_t length = 0;  // 0: no report
  bool needMore = false;   // the bytes end inside what may still be one
};

constexpr std::size_t kMouseFields = 3;
constexpr std::uint8_t kMouseIntro[] = {kEsc, '[', 'M'};

// The UTF-8 form, when some field is a two-byte character.
MouseReport utf8MouseReport(Bytes s) {
  std::size_t at = 0;
  bool wide = false;
  for (std::size_t field = 0; field < kMouseFields; ++field) {
    if (at == s.size()) return {0, true};
    const std::uint8_t b = s[at];
    if (b >= 0xC2 && b <= 0xDF && (at + 1 == s.size() || isContinuation(s[at + 1]))) {
      if (at + 1 == s.size()) return {0, true};
      at += 2;
      wide = true;
    } else if (b < 0x80 ? b >= 0x20 || (b == 0 && field != 0) : field == 0) {
      ++at;
    } else {
      return {};
    }
  }
  return {wide ? at : 0, false};
}

// The byte form: a button byte, then up to two coordinate bytes of any
// value, cut short where the next report begins or, once no more bytes
// come, where the bytes end.
MouseReport byteMouseReport(Bytes s, bool final) {
  if (s.empty()) return {0, !final};
  if (s[0] < 0x20) return {};
  for (std::size_t field = 1; field < kMouseFields; ++field) {
    const Bytes rest = s.subspan(field);
    if (rest.empty()) return final ? MouseReport{field, false} : MouseReport{0, true};
    const std::size_t compared = std::min(rest.size(), std::size(kMouseIntro));
    if (std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(compared),
                   std::begin(kMouseIntro))) {
      if (compared == std::size(kMouseIntro)) return {field, false};
      if (!final) return {0, true};
    }
  }
  return {kMouseFields, false};
}

// Bytes that end inside what may be a report wait for more; when no more
// come, a UTF-8 report cut short is read as the byte form it also is.
MouseReport mouseReport(Bytes s, bool final) {
  const MouseReport wide = utf8MouseReport(s);
  if (wide.length != 0 || (wide.needMore && !final)) return wide;
  return byteMouseReport(s, final);
}

// After "ESC [": parameter bytes, intermediate bytes, one final byte.
std::size_t decodeCsi(Bytes s, Context& ctx, std::uint32_t extraState) {
  const bool final = ctx.final;
  RecordSink& sink = ctx.sink;
  constexpr std::size_t kIntro = 2;
  if (s.size() == kIntro) {
    if (!final) return 0;
    emitAscii('[', extraState | kLeftAltPressed, sink);  // Alt+[
    return kIntro;
  }
  const std::uint8_t first = s[kIntro];
  if (first == 'M') {
    // Without a mouse report's button after it, "CSI M" is st's Ctrl+Delete.
    const MouseReport report = mouseReport(s.subspan(kIntro + 1), final);
    if (report.needMore) return 0;
    if (report.length != 0) {
      sink.emit(eventRecord(kMouseEvent));
      return kIntro + 1 + report.length;
    }
    emitCsi({}, 'M', extraState, sink);
    return kIntro + 1;
  }
  if (first == '[') {  // Linux console F1..F5: "ESC [ [ A".."E"
    if (s.size() == kIntro + 1) return final ? s.size() : 0;
    const std::uint8_t letter = s[kIntro + 1];
    if (letter >= 'A' && letter <= 'E')
      emitSpecial(functionKey(letter - 'A' + 1), extraState, sink);
    return kIntro + 2;
  }
  std::size_t i = kIntro;
  const bool isPrivate = first >= '<' && first <= '?';
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) {
    if (i - kIntro == kMaxSequenceBody) {  // overlong: dropped with the rest of its body
      ctx.overlong = true;
      return i;
    }
    // rxvt's Shift with a numbered key ends in '$', which is otherwise an
    // intermediate byte: "CSI 7 $" is Shift+Home.
    if (s[i] == '$' && i > kIntro && !isPrivate) {
      emitCsi(s.subspan(kIntro, i - kIntro), '$', extraState, sink);
      return i + 1;
    }
    ++i;
  }
  if (i == s.size()) return final ? s.size() : 0;
  const std::uint8_t last = s[i];
  if (last < 0x40 || last > 0x7E) return i;  // broken off: the byte starts a new item
  emitCsi(s.subspan(kIntro, i - kIntro), last, extraState, sink);
  return i + 1;
}

// After "ESC O": an optional modifier digit, then the final byte.
std::size_t decodeSs3(Bytes s, Context& ctx, std::uint32_t extraState) {
  const bool final = ctx.final;
  RecordSink& sink = ctx.sink;
  constexpr std::size_t kIntro = 2;
  std::size_t i = kIntro;
  std::uint32_t modifier = 0;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') modifier = s[i++] - '0';
  if (i == s.size()) {
    if (!final) return 0;
    if (s.size() == kIntro) {
      emitAscii('O', extraState | kLeftAltPressed, sink);  // Alt+O
      return kIntro;
    }
    return s.size();
  }
  const std::uint8_t last = s[i];
  std::uint32_t state = extraState | modifierState(modifier);
  const SpecialKey* key = finalKey(last);
  if (key == nullptr) {
    key = findKey(kKeypadKeys, [last](const FinalKey& e) { return e.final == last; });
  }
  if (key == nullptr) {
    key = findKey(kRxvtArrows, [last](const FinalKey& e) { return e.final == last; });
    state |= kLeftCtrlPressed;
  }
  if (key != nullptr) {
    emitSpecial(*key, state, sink);
    return i + 1;
  }
  return (last >= 0x40 && last <= 0x7E) ? i + 1 : i;
}

// An item that starts with ESC: a control sequence, or Alt with a key.
std::size_t decodeEscape(Bytes s, Context& ctx, std::uint32_t extraState) {
  const bool final = ctx.final;
  RecordSink& sink = ctx.sink;
  if (s.size() == 1) {
    if (!final) return 0;
    emitAscii(kEsc, extraState, sink);
    return 1;
  }
  const std::uint8_t next = s[1];
  if (next == '[') return decodeCsi(s, ctx, extraState);
  if (next == 'O') return decodeSs3(s, ctx, extraState);
  const std::uint32_t alt = extraState | kLeftAltPressed;
  if (next == kEsc) {
    // ESC ESC [ ... is Alt with a sequence; ESC ESC alone is Alt+Esc.
    if (s.size() == 2 && !final) return 0;
    if (s.size() > 2 && (s[2] == '[' || s[2] == 'O')) {
      const std::size_t inner = decodeEscape(s.subspan(1), ctx, alt);
      return inner == 0 ? 0 : inner + 1;
    }
    emitAscii(kEsc, alt, sink);
    return 2;
  }
  const std::size_t inner = decodeCharacter(s.subspan(1), ctx, alt);
  return inner == 0 ? 0 : inner + 1;
}

// Decodes the item at the start of s. Returns how many bytes it took, or 0
// when s ends inside the item and more may follow; never 0 when final.
std::size_t decodeItem(Bytes s, Context& ctx, std::uint32_t extraState) {
  if (s[0] == kEsc) return decodeEscape(s, ctx, extraState);
  return decodeCharacter(s, ctx, extraState);
}

}  // namespace

void TerminalDecoder::feed(std::span<const std::uint8_t> bytes, RecordSink& sink) {
  while (!bytes.empty()) {
    const std::size_t room = pending_.size() - size_;
    const std::size_t take = std::min(room, bytes.size());
    std::copy_n(bytes.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += take;
    bytes = bytes.subspan(take);
    decodePending(false, sink);
    // A full buffer that still decodes nothing cannot be a sequence.
    if (size_ == pending_.size()) decodePending(true, sink);
  }
}

void TerminalDecoder::flush(RecordSink& sink) {
  decodePending(true, sink);
  if (altComposing_) sink.emit(altReleaseRecord());
  altComposing_ = false;
}

void TerminalDecoder::decodePending(bool final, RecordSink& out) {
  AltRelease sink(out, altComposing_);
  Context ctx{sink, final};
  std::size_t start = 0;
  while (start < size_) {
    if (skipping_) {
      // The rest of an overlong sequence: parameter and intermediate bytes,
      // then its final byte.
      const std::uint8_t b = pending_[start];
      if (b >= 0x20 && b <= 0x7E) ++start;
      skipping_ = b >= 0x20 && b <= 0x3F;
      continue;
    }
    const Bytes rest(pending_.data() + start, size_ - start);
    const std::size_t taken = decodeItem(rest, ctx, 0);
    if (taken == 0) break;
    start += taken;
    skipping_ = ctx.overlong;
    ctx.overlong = false;
  }
  std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(start),
            pending_.begin() + static_cast<std::ptrdiff_t>(size_), pending_.begin());
  size_ -= start;
}

}  // namespace flipenc
