// A console that holds records to be read and logs what the console
// services ask of it, for the unit tests and the key-logic fuzzer. It needs
// no test framework: every broken rule of the platform interface is noted
// in faults, which the caller checks.
//
// Typical use:
//   FakeConsolePlatform platform;
//   ConsoleServices services(platform);
//   services.prepareConsoleInput();
//   platform.pending = {record};
//   bool hit = services.keyHit();
//   EXPECT_TRUE(platform.faults.empty());
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console/console_platform.h"
#include "console/us_keyboard.h"

namespace flipenc::testing {

class FakeConsolePlatform : public ConsolePlatform {
 public:
  // Input records not yet read, oldest first.
  std::deque<InputRecord> pending;
  bool hasHandle = true;
  bool isConsole = true;
  bool peekFails = false;
  std::uint32_t mode = 0x01F6;
  // The handle it gives out: a token, like the real platforms'.
  ConsoleHandle handle = reinterpret_cast<ConsoleHandle>(std::uintptr_t{0xC0DE});
  // Calls that change something, by their Windows names, in order.
  std::vector<std::string> calls;
  std::vector<std::uint32_t> sleeps;
  ControlHandler installed;
  ExitHandler atExit;
  bool keyWaitBegun = false;
  // Runs at each sleep (numbered from 1), so that input can arrive mid-pause.
  std::function<void(int sleepIndex)> onSleep;
  // MapVirtualKeyA; the US layout unless changed.
  std::function<std::uint32_t(std::uint16_t)> keyChar = usVirtualKeyChar;
  // How the services broke the interface's rules, if they did.
  std::vector<std::string> faults;
  // A pause that has slept this often is taken as one that never ends.
  std::size_t maxSleeps = 1000;

  ConsoleHandle stdInputHandle() override {
    calls.push_back("GetStdHandle");
    return hasHandle ? handle : nullptr;
  }
  bool getConsoleMode(ConsoleHandle input, std::uint32_t& out) override {
    calls.push_back("GetConsoleMode");
    checkHandle(input);
    if (!isConsole) return false;
    out = mode;
    return true;
  }
  void setConsoleMode(ConsoleHandle input, std::uint32_t newMode) override {
    calls.push_back("SetConsoleMode");
    checkHandle(input);
    mode = newMode;
  }
  void beginKeyWait(ConsoleHandle input) override {
    calls.push_back("begin key wait");
    if (input != nullptr) checkHandle(input);
    if (keyWaitBegun) faults.push_back("the key wait began twice");
    if (installed.function == nullptr) faults.push_back("the key wait began before the handler");
    keyWaitBegun = true;
  }
  bool peekInput(ConsoleHandle input, InputRecord& record) override {
    peeked_ = false;
    if (!keyWaitBegun) faults.push_back("a peek before the key wait began");
    if (input == nullptr || !isConsole || peekFails || pending.empty()) return false;
    checkHandle(input);
    record = pending.front();
    peeked_ = true;
    return true;
  }
  std::uint32_t readInput(ConsoleHandle input, InputRecord& record) override {
    checkHandle(input);
    if (!peeked_ || pending.empty()) {
      faults.push_back("a read that no peek showed pending: it could wait");
      return 0;
    }
    peeked_ = false;
    record = pending.front();
    pending.pop_front();
    return 1;
  }
  void installControlHandler(ControlHandler handler) override {
    calls.push_back("SetConsoleCtrlHandler add");
    if (installed.function != nullptr) faults.push_back("the control handler was installed twice");
    if (atExit.function == nullptr) faults.push_back("installed before its removal was registered");
    installed = handler;
  }
  void removeControlHandler(ControlHandler handler) override {
    calls.push_back("SetConsoleCtrlHandler remove");
    if (handler.function != installed.function || handler.context != installed.context) {
      faults.push_back("removed a handler other than the one installed");
      return;
    }
    installed = {};
  }
  std::uint32_t virtualKeyChar(std::uint16_t virtualKey) override { return keyChar(virtualKey); }
  void sleep(std::uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    if (onSleep) onSleep(static_cast<int>(sleeps.size()));
    if (sleeps.size() == maxSleeps) {
      faults.push_back("the pause never ended");
      raiseControl(kCtrlCloseEvent);
    }
  }
  void beep(std::uint32_t frequency, std::uint32_t milliseconds) override {
    calls.push_back("Beep " + std::to_string(frequency) + " " + std::to_string(milliseconds));
  }
  void registerAtExit(ExitHandler handler) override {
    calls.push_back("atexit");
    if (atExit.function != nullptr) faults.push_back("registered at exit twice");
    atExit = handler;
  }

  // What the platform does with a control event: call the installed handler,
  // or decline it when none is (the platform's default handling).
  bool raiseControl(std::uint32_t controlType) {
    if (installed.function == nullptr) return false;
    return installed.function(installed.context, controlType);
  }

 private:
  void checkHandle(ConsoleHandle input) {
    if (input != handle) faults.push_back("a handle the platform never gave out");
  }

  bool peeked_ = false;  // the last peek showed a record
};

}  // namespace flipenc::testing
