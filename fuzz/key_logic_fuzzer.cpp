// The key logic of the pause fed arbitrary console records, polled in
// arbitrary groups, through a fake platform. Besides staying in bounds it
// must hold to the rules that do not depend on the key tables:
// - every poll drains all pending records, reading only what a peek showed;
// - the control handler is installed once, after its exit-time removal was
//   registered; the key wait begins once, after it and before the first
//   peek (the shared fake notes every break of these rules);
// - non-key records and key-downs with a repeat count of 0 change nothing,
//   and a repeat count above 1 counts as 1;
// - how the records are grouped into polls does not change whether a key
//   press arrived, nor the composition left over;
// - a key-down with a character is a key press;
// - key-ups and non-key records alone, with no composition going on, are not;
// - close, log-off and shut-down are handled as a key press; every other
//   control event is declined and changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "console/console_services.h"
#include "fuzz_check.h"
#include "support/fake_console_platform.h"

namespace {

using flipenc::InputRecord;

using flipenc::testing::FakeConsolePlatform;

// Some keys have a character, chosen by the input; high bits are noise that
// the logic must ignore.
void chooseKeyCharacters(FakeConsolePlatform& platform, std::uint8_t keyCharSeed) {
  platform.keyChar = [keyCharSeed](std::uint16_t virtualKey) {
    const bool hasCharacter = (virtualKey * 37u + keyCharSeed) % 3 == 0;
    return (hasCharacter ? 'k' : 0u) | 0xABCD0000u;
  };
}

using Polls = std::vector<std::vector<InputRecord>>;

struct Outcome {
  std::vector<bool> keyHits;  // per poll
  std::uint32_t composeCode = 0;
};

Outcome run(const Polls& polls, std::uint8_t keyCharSeed) {
  FakeConsolePlatform platform;
  chooseKeyCharacters(platform, keyCharSeed);
  flipenc::ConsoleServices services(platform);
  services.prepareConsoleInput();
  Outcome outcome;
  for (const auto& poll : polls) {
    const std::uint32_t composeBefore = services.composeCode();
    platform.pending.assign(poll.begin(), poll.end());
    const bool hit = services.keyHit();
    FUZZ_CHECK(platform.pending.empty());
    FUZZ_CHECK(platform.installed.function != nullptr && platform.keyWaitBegun);
    outcome.keyHits.push_back(hit);
    bool characterKey = false;
    bool anyKeyDown = false;
    for (const InputRecord& r : poll) {
      if (r.eventType != flipenc::kKeyEvent) continue;
      const auto& key = r.keyEvent;
      if (key.bKeyDown != 0 && key.wRepeatCount != 0) {
        anyKeyDown = true;
        characterKey = characterKey || key.character != 0;
      }
    }
    if (characterKey) FUZZ_CHECK(hit);
    if (!anyKeyDown && composeBefore == 0) FUZZ_CHECK(!hit);
  }
  FUZZ_CHECK((platform.atExit.function != nullptr) == !polls.empty());
  FUZZ_CHECK(platform.faults.empty());
  outcome.composeCode = services.composeCode();
  return outcome;
}

InputRecord makeRecord(FuzzedDataProvider& provider) {
  static constexpr std::uint16_t kEventTypes[] = {flipenc::kKeyEvent,
                                                  flipenc::kKeyEvent,
                                                  flipenc::kKeyEvent,
                                                  flipenc::kMouseEvent,
                                                  flipenc::kFocusEvent,
                                                  flipenc::kMenuEvent,
                                                  flipenc::kWindowBufferSizeEvent};
  static constexpr std::uint16_t kRepeats[] = {1, 1, 0, 2, 3, 0xFFFF};
  InputRecord record;
  record.eventType = provider.PickValueInArray(kEventTypes);
  auto& key = record.keyEvent;
  key.bKeyDown = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<std::int32_t>(1, 3) : 0;
  key.wRepeatCount = provider.PickValueInArray(kRepeats);
  key.wVirtualKeyCode = provider.ConsumeIntegral<std::uint8_t>();
  key.wVirtualScanCode = provider.ConsumeIntegral<std::uint8_t>();
  key.character = provider.ConsumeBool() ? char(provider.ConsumeIntegral<std::uint8_t>()) : 0;
  key.dwControlKeyState = provider.ConsumeIntegralInRange<std::uint32_t>(0, 0x1FF);
  return record;
}

bool isNoise(const InputRecord& r) {
  return r.eventType != flipenc::kKeyEvent ||
         (r.keyEvent.bKeyDown != 0 && r.keyEvent.wRepeatCount == 0);
}

Polls withoutNoise(const Polls& polls) {
  Polls result;
  for (const auto& poll : polls) {
    auto& kept = result.emplace_back();
    for (InputRecord r : poll) {
      if (isNoise(r)) continue;
      if (r.keyEvent.bKeyDown != 0) r.keyEvent.wRepeatCount = 1;
      kept.push_back(r);
    }
  }
  return result;
}

Polls asOnePoll(const Polls& polls) {
  Polls result(1);
  for (const auto& poll : polls) result[0].insert(result[0].end(), poll.begin(), poll.end());
  return result;
}

bool any(const std::vector<bool>& values) {
  for (bool v : values) {
    if (v) return true;
  }
  return false;
}

void checkControlEvent(const Polls& polls, std::uint32_t controlType, std::uint8_t keyCharSeed) {
  FakeConsolePlatform platform;
  chooseKeyCharacters(platform, keyCharSeed);
  flipenc::ConsoleServices services(platform);
  services.prepareConsoleInput();
  for (const auto& poll : polls) {
    platform.pending.assign(poll.begin(), poll.end());
    services.keyHit();
  }
  const std::uint32_t composeBefore = services.composeCode();
  const bool handled = services.consoleControlHandler(controlType);
  const bool closing = controlType == flipenc::kCtrlCloseEvent ||
                       controlType == flipenc::kCtrlLogoffEvent ||
                       controlType == flipenc::kCtrlShutdownEvent;
  FUZZ_CHECK(handled == closing);
  FUZZ_CHECK(services.composeCode() == composeBefore);
  FUZZ_CHECK(services.keyHit() == handled);
  FUZZ_CHECK(platform.faults.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::uint8_t keyCharSeed = provider.ConsumeIntegral<std::uint8_t>();
  const std::uint32_t controlType = provider.ConsumeIntegralInRange<std::uint32_t>(0, 8);
  Polls polls(1);
  while (provider.remaining_bytes() > 0) {
    if (provider.ConsumeIntegralInRange<int>(0, 7) == 0) polls.emplace_back();
    polls.back().push_back(makeRecord(provider));
  }

  const Outcome original = run(polls, keyCharSeed);
  const Outcome clean = run(withoutNoise(polls), keyCharSeed);
  FUZZ_CHECK(clean.keyHits == original.keyHits);
  FUZZ_CHECK(clean.composeCode == original.composeCode);
  const Outcome joined = run(asOnePoll(polls), keyCharSeed);
  FUZZ_CHECK(joined.keyHits.front() == any(original.keyHits));
  FUZZ_CHECK(joined.composeCode == original.composeCode);
  checkControlEvent(polls, controlType, keyCharSeed);
  return 0;
}
