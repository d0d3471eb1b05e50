// The built tool at a terminal: its key pause, control signals and beep, run
// in a pseudo-terminal of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "support/pty_run.h"

namespace flipenc {
namespace {

using namespace std::chrono_literals;
using testing::modeDifference;
using testing::PtyOptions;
using testing::PtyProcess;
using testing::PtyResult;
using testing::runInPty;
using testing::TempDir;

// Generous bounds for a loaded machine; the waits end as soon as their
// condition holds.
constexpr auto kTimeout = 10s;
// How long a pause that should go on is watched.
constexpr auto kStillWaiting = 300ms;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string encoded(const std::string& extension, const std::string& body) {
  std::string out = extension;
  for (char c : body) out += static_cast<char>(255 - static_cast<unsigned char>(c));
  return out;
}

// The files the process holds open, by path.
std::vector<std::string> openFiles(pid_t pid) {
  std::vector<std::string> paths;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return paths;
  while (dirent* entry = readdir(listing)) {
    char target[4096];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0) paths.emplace_back(target, static_cast<std::size_t>(n));
  }
  closedir(listing);
  return paths;
}

// The state letter of a /proc stat file: 'T' while stopped.
char stateIn(const std::string& statPath) {
  const std::string stat = readFile(statPath);
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

char processState(pid_t pid) {
  return stateIn("/proc/" + std::to_string(pid) + "/stat");
}

// Where a process that should have ended is: each thread's state and wait
// channel, then its children's (a sanitizer's helper among them).
std::string whereProcessIs(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string where;
  if (DIR* tasks = opendir((proc + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = proc + "/task/" + entry->d_name;
      where += std::string(" thread ") + entry->d_name + ": " + stateIn(task + "/stat") + " in '" +
               readFile(task + "/wchan") + "'";
      std::istringstream children(readFile(task + "/children"));
      for (pid_t child = 0; children >> child;) {
        where += ", child " + std::to_string(child) + ": " + processState(child) + " in '" +
                 readFile("/proc/" + std::to_string(child) + "/wchan") + "'";
      }
    }
    closedir(tasks);
  }
  return where.empty() ? " gone" : where;
}

// An instrumented build would take these signals itself and exit instead
// of dying by them; the tool's own handlers are what is tested here.
std::string sanitizerLeavesSignalsAlone() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (inherited != nullptr ? inherited + std::string(":") : "") +
         "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

// A second pseudo-terminal, standing as the tool's standard input where that
// is not its controlling terminal. Neither side leaks into the tool, which
// opens the terminal by its name.
struct InputTerminal {
  int master = -1;
  int slave = -1;

  InputTerminal() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  ~InputTerminal() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  InputTerminal(const InputTerminal&) = delete;
  InputTerminal& operator=(const InputTerminal&) = delete;

  bool opened() const { return master >= 0 && slave >= 0; }
  // The tool has switched it to single keys: its pause has begun.
  bool pausing() const {
    termios mode{};
    tcgetattr(slave, &mode);
    return (mode.c_lflag & ICANON) == 0;
  }
  // Closing the other side hangs the terminal up.
  void hangUp() {
    close(master);
    master = -1;
  }
};

class ConsoleEndToEnd : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string body = "hello, terminal\n";

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    writeFile(dir.file("report.txt"), body);
  }

  PtyOptions withFile() const {
    PtyOptions options;
    options.executable = FLIPENC_EXE;
    options.args = {"report.txt"};
    options.workingDirectory = dir.path();
    return options;
  }

  // The pause has begun once the terminal is switched to single keys.
  static bool pausing(const PtyProcess& process) {
    return (process.terminalMode().c_lflag & ICANON) == 0;
  }

  static void waitForPause(PtyProcess& process) {
    ASSERT_TRUE(process.started()) << process.error();
    ASSERT_TRUE(process.waitFor([&] { return pausing(process); }, kTimeout))
        << "the pause never switched the terminal";
  }

  // Exit status 0, the terminal as it was, nothing on stdout or stderr, and
  // the encoded file in place.
  void expectCleanEnd(PtyProcess& process, const char* what) {
    ASSERT_TRUE(process.waitExit(kTimeout)) << what << ": still running";
    EXPECT_TRUE(process.status().ended && process.status().signal == 0) << what;
    EXPECT_EQ(process.status().code, 0) << what;
    EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "") << what;
    EXPECT_EQ(process.standardOutput(), "") << what;
    EXPECT_EQ(process.standardError(), "") << what;
    EXPECT_EQ(readFile(dir.file("report.enc")), encoded("TXT", body)) << what;
  }
};

TEST_F(ConsoleEndToEnd, KeyTypedDuringThePauseEndsIt) {
  const struct {
    const char* name;
    std::string keys;
  } cases[] = {
      {"letter", "x"},
      {"Enter", "\r"},
      {"Esc alone", "\x1b"},
      {"Up", "\x1b[A"},
      {"F1", "\x1bOP"},
      {"Ctrl+Delete", "\x1b[3;5~"},
      {"Ctrl+S", "\x13"},
      {"Ctrl+Q", "\x11"},
      {"Alt+x", "\x1bx"},
      {"é", "\xc3\xa9"},
      {"Backspace", "\x7f"},
      {"Ctrl+Space (NUL)", std::string(1, '\0')},
      {"rxvt Shift+Home", "\x1b[7$"},
      {"Linux console Shift+F1", "\x1b[25~"},
      {"xterm keypad 5", "\x1b[E"},
      {"modifyOtherKeys Ctrl+a", "\x1b[27;5;97~"},
      {"st Insert", "\x1b[4h"},
      {"st Delete", "\x1b[P"},
      {"Shift+keypad 5", "\x1b[1;2E"},
      // Alt is let go when no more keys come.
      {"kitty Alt+keypad 6, 5", "\x1b[57405;3u\x1b[57404;3u"},
  };
  for (const auto& c : cases) {
    PtyProcess process(withFile());
    waitForPause(process);
    process.type(c.keys);
    expectCleanEnd(process, c.name);
    EXPECT_EQ(process.terminalOutput(), "") << c.name << ": keys of the pause are not echoed";
  }
}

// Typed while the file was being transcoded, still in line mode: an
// unfinished line and a finished one both reach the pause.
TEST_F(ConsoleEndToEnd, KeyTypedAheadEndsThePause) {
  for (const char* keys : {"k", "ok\r"}) {
    PtyOptions options = withFile();
    options.typeAhead = keys;
    PtyProcess process(options);
    if (!process.started()) {
      ADD_FAILURE() << keys << ": " << process.error();
      continue;
    }
    expectCleanEnd(process, keys);
  }
}

TEST_F(ConsoleEndToEnd, ReportsAndKeysTheConsoleIgnoresDoNotEndThePause) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"focus in", "\x1b[I"},
      {"focus out", "\x1b[O"},
      {"X10 mouse", "\x1b[M !!"},
      {"X10 mouse past column 223", std::string("\x1b[M ") + '\0' + '4'},
      {"UTF-8 mouse past column 95", "\x1b[M \xc2\x83>"},
      {"SGR mouse", "\x1b[<0;3;4M\x1b[<0;3;4m"},
      // urxvt past column 223: cut at the NUL of column 224, control bytes
      // from 225 on (ESC at 251).
      {"urxvt X10 mouse at column 224", "\x1b[M "},
      {"urxvt X10 mouse at column 224, then more reports", "\x1b[M \x1b[M \x05!\x1b[M !!"},
      {"urxvt X10 mouse at columns 225 and 251", "\x1b[M \x01!\x1b[M \x1b!"},
      {"urxvt 1003 and 1005 motion after a wheel event, column 96", "\x1b[M\x81\xc2\x80!"},
      // Keys whose console records are no key presses.
      {"kitty Pause", "\x1b[57362u"},
      {"kitty Alt+keypad 0", "\x1b[57399;3u"},
      {"Menu (xterm, urxvt, mlterm, kitty, tmux, screen)", "\x1b[29~"},
  };
  for (const auto& c : cases) {
    PtyProcess process(withFile());
    waitForPause(process);
    process.type(c.bytes);
    EXPECT_FALSE(process.waitFor([&] { return process.ended(); }, kStillWaiting)) << c.name;
    process.type("y");
    expectCleanEnd(process, c.name);
  }
}

// The times the process went to sleep of its own accord: each is a wake-up
// to come. -1 when it cannot be read.
long voluntarySwitches(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    const std::string field = "voluntary_ctxt_switches:";
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// A pause left open costs next to nothing: it sleeps until input or a
// signal arrives, and looks at the terminal's mode once a second.
TEST_F(ConsoleEndToEnd, AnIdlePauseWakesAtMostOnceASecond) {
  constexpr auto kIdle = 3s;
  PtyProcess process(withFile());
  waitForPause(process);
  const long before = voluntarySwitches(process.pid());
  ASSERT_GE(before, 0) << "no count of sleeps in /proc";
  std::this_thread::sleep_for(kIdle);
  const long wakeUps = voluntarySwitches(process.pid()) - before;
  EXPECT_LE(wakeUps, std::chrono::seconds(kIdle).count() + 1);
  process.type("x");
  expectCleanEnd(process, "after the idle time");
}

TEST_F(ConsoleEndToEnd, HangUpAndTerminateEndThePauseWithExitZero) {
  for (int signal : {SIGHUP, SIGTERM}) {
    PtyProcess process(withFile());
    waitForPause(process);
    process.sendSignal(signal);
    expectCleanEnd(process, strsignal(signal));
  }
}

TEST_F(ConsoleEndToEnd, CtrlCAndCtrlBackslashEndTheProcessByTheirSignal) {
  const struct {
    const char* name;
    const char* keys;  // typed, or sent as a signal when empty
    int signal;
    bool isigOffAtStart;
  } cases[] = {
      {"Ctrl+C typed", "\x03", SIGINT, false},
      {"Ctrl+\\ typed", "\x1c", SIGQUIT, false},
      {"SIGINT sent", "", SIGINT, false},
      {"Ctrl+C typed where the terminal had ISIG off", "\x03", SIGINT, true},
  };
  for (const auto& c : cases) {
    PtyOptions options = withFile();
    if (c.isigOffAtStart) options.adjustMode = [](termios& mode) { mode.c_lflag &= ~ISIG; };
    PtyProcess process(options);
    waitForPause(process);
    if (*c.keys != '\0') {
      process.type(c.keys);
    } else {
      process.sendSignal(c.signal);
    }
    if (!process.waitExit(kTimeout)) {
      ADD_FAILURE() << c.name << ": the process did not end";
      continue;
    }
    EXPECT_EQ(process.status().signal, c.signal) << c.name;
    // ISIG too is as it was: the start turns it on, the end puts it back.
    EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "") << c.name;
    EXPECT_EQ(process.standardOutput() + process.standardError(), "") << c.name;
  }
}

TEST_F(ConsoleEndToEnd, CtrlZStopsWithTheTerminalRestoredAndResumesThePause) {
  PtyOptions options = withFile();
  options.jobControl = true;
  PtyProcess shell(options);
  waitForPause(shell);
  const pid_t job = shell.foregroundGroup();
  ASSERT_GT(job, 0);
  ASSERT_NE(job, shell.pid());

  shell.type("\x1a");
  ASSERT_TRUE(shell.waitFor(
      [&] { return shell.foregroundGroup() == shell.pid() && processState(job) == 'T'; }, kTimeout))
      << "Ctrl+Z did not stop the job";
  EXPECT_EQ(modeDifference(shell.modeBefore(), shell.terminalMode()), "")
      << "the shell gets its terminal mode back while the job is stopped";

  shell.resumeJob();
  ASSERT_TRUE(shell.waitFor([&] { return pausing(shell); }, kTimeout))
      << "the pause mode did not come back";
  EXPECT_FALSE(shell.waitFor([&] { return shell.ended(); }, kStillWaiting))
      << "resuming is no key press";
  shell.type("r");
  expectCleanEnd(shell, "after Ctrl+Z and fg");
}

TEST_F(ConsoleEndToEnd, WithoutAFileNameTheTerminalGetsTheBellAndNoPause) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    PtyOptions options;
    options.executable = FLIPENC_EXE;
    options.args = args;
    options.workingDirectory = dir.path();
    const auto start = std::chrono::steady_clock::now();
    SCOPED_TRACE(args.empty() ? "no argument" : "an empty argument");
    const PtyResult result = runInPty(options, kTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!result.started) {
      ADD_FAILURE() << "the tool did not start";
      continue;
    }
    EXPECT_FALSE(result.timedOut) << "no key is needed";
    EXPECT_TRUE(result.exitedWith(0));
    EXPECT_EQ(result.terminalOutput, "\a");
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(modeDifference(result.modeBefore, result.modeAfter), "");
    EXPECT_GE(took, 250ms) << "the beep lasts 250 ms";
  }
}

TEST_F(ConsoleEndToEnd, OutputIsCompleteAndClosedWhileThePauseWaits) {
  PtyProcess process(withFile());
  waitForPause(process);
  EXPECT_EQ(readFile(dir.file("report.enc")), encoded("TXT", body));
  for (const std::string& path : openFiles(process.pid())) {
    EXPECT_EQ(path.find(dir.path()), std::string::npos) << "still open: " << path;
  }
  process.type(" ");
  expectCleanEnd(process, "after the check");
}

TEST_F(ConsoleEndToEnd, RedirectedInputWaitsForACloseEvent) {
  writeFile(dir.file("keys"), "xyz\n");
  PtyOptions options = withFile();
  options.standardInput = dir.file("keys");
  PtyProcess process(options);
  ASSERT_TRUE(process.started()) << process.error();
  ASSERT_TRUE(process.waitFor([&] { return !readFile(dir.file("report.enc")).empty(); }, kTimeout));
  process.type("q");
  EXPECT_FALSE(process.waitFor([&] { return process.ended(); }, kStillWaiting))
      << "neither the file's bytes nor keys at the terminal end the pause";
  process.sendSignal(SIGTERM);
  expectCleanEnd(process, "redirected");
}

// Standard input a terminal other than the controlling one, as in
// "flipenc report.txt < /dev/pts/7": keys typed there end the pause.
TEST_F(ConsoleEndToEnd, KeysFromAnotherTerminalOnStandardInput) {
  InputTerminal input;
  ASSERT_TRUE(input.opened());
  termios before{};
  tcgetattr(input.slave, &before);
  PtyOptions options = withFile();
  options.standardInput = ttyname(input.slave);
  PtyProcess process(options);
  ASSERT_TRUE(process.started()) << process.error();
  EXPECT_TRUE(process.waitFor([&] { return input.pausing(); }, kTimeout));
  process.type("x");  // at the controlling terminal: not console input
  EXPECT_FALSE(process.waitFor([&] { return process.ended(); }, kStillWaiting));
  ASSERT_EQ(write(input.master, "z", 1), 1);
  expectCleanEnd(process, "other terminal");
  termios after{};
  tcgetattr(input.slave, &after);
  EXPECT_EQ(modeDifference(before, after), "");
}

// Every catchable signal whose default action ends the process, sent during
// the pause: the terminal is given back exactly, ISIG included, and the
// process dies by that signal. Every other row starts with ISIG off.
TEST_F(ConsoleEndToEnd, EverySignalThatEndsTheProcessGivesTheTerminalBackFirst) {
  const struct {
    const char* name;
    int signal;
  } signals[] = {
      {"SIGINT", SIGINT},           {"SIGQUIT", SIGQUIT},     {"SIGUSR1", SIGUSR1},
      {"SIGUSR2", SIGUSR2},         {"SIGALRM", SIGALRM},     {"SIGPIPE", SIGPIPE},
      {"SIGABRT", SIGABRT},         {"SIGSEGV", SIGSEGV},     {"SIGBUS", SIGBUS},
      {"SIGFPE", SIGFPE},           {"SIGILL", SIGILL},       {"SIGXCPU", SIGXCPU},
      {"SIGXFSZ", SIGXFSZ},         {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
      {"SIGSYS", SIGSYS},           {"SIGTRAP", SIGTRAP},     {"SIGPWR", SIGPWR},
      {"SIGSTKFLT", SIGSTKFLT},     {"SIGIO", SIGIO},         {"SIGRTMIN", SIGRTMIN},
      {"SIGRTMIN+5", SIGRTMIN + 5}, {"SIGRTMAX", SIGRTMAX},
  };
  bool isigOff = false;
  for (const auto& c : signals) {
    SCOPED_TRACE(c.name);
    [&] {  // an ASSERT ends this row only
      isigOff = !isigOff;
      PtyOptions options = withFile();
      options.environment = {sanitizerLeavesSignalsAlone()};
      if (isigOff) options.adjustMode = [](termios& mode) { mode.c_lflag &= ~ISIG; };
      PtyProcess process(options);
      waitForPause(process);
      process.sendSignal(c.signal);
      ASSERT_TRUE(process.waitExit(kTimeout));
      EXPECT_EQ(process.status().signal, c.signal);
      EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "");
      EXPECT_EQ(process.standardOutput() + process.standardError(), "");
    }();
  }
}

// SIGKILL cannot be caught: the pause mode it leaves behind must be one in
// which a shell still waits for input instead of reading end-of-file.
TEST_F(ConsoleEndToEnd, WhatSigkillLeavesStillWaitsForInput) {
  PtyProcess process(withFile());
  waitForPause(process);
  process.sendSignal(SIGKILL);
  ASSERT_TRUE(process.waitExit(kTimeout));
  EXPECT_EQ(process.status().signal, SIGKILL);
  const termios left = process.terminalMode();
  EXPECT_EQ(left.c_lflag & ICANON, 0u) << "the pause mode is what SIGKILL leaves";
  EXPECT_GE(left.c_cc[VMIN], 1);
  EXPECT_EQ(left.c_cc[VTIME], 0);
}

// The mode changed under the pause, as "stty sane" from another terminal
// does, or a shell that puts its own mode back when a job it stopped with
// SIGSTOP continues: the pause mode comes back and keys end the pause.
TEST_F(ConsoleEndToEnd, ThePauseModeComesBackWhenSomeoneChangesIt) {
  const struct {
    const char* name;
    const char* key;
    bool stopFirst;
  } cases[] = {
      {"stty sane, then a letter", "x", false},
      {"stty sane, then Esc", "\x1b", false},
      {"stty sane, then Enter", "\r", false},
      {"SIGSTOP, the shell's mode, SIGCONT, then a letter", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {  // an ASSERT ends this row only
      PtyProcess process(withFile());
      waitForPause(process);
      if (c.stopFirst) {
        process.sendSignal(SIGSTOP);
        ASSERT_TRUE(process.waitFor([&] { return processState(process.pid()) == 'T'; }, kTimeout));
      }
      process.setTerminalMode(process.modeBefore());
      if (c.stopFirst) process.sendSignal(SIGCONT);
      EXPECT_TRUE(process.waitFor([&] { return pausing(process); }, kTimeout))
          << "the pause mode was not applied again";
      process.type(c.key);
      expectCleanEnd(process, c.name);
    }();
  }
}

// A job in the background never reads the terminal nor changes its mode,
// so SIGTTIN never stops it; SIGTERM or SIGHUP ends its pause with status
// 0 as soon as it runs, whether it was started with "&" or stopped with
// Ctrl+Z. A signal that ends the process leaves the terminal alone there.
TEST_F(ConsoleEndToEnd, ControlSignalsEndThePauseOfABackgroundOrStoppedJob) {
  const struct {
    const char* name;
    bool stopWithCtrlZ;  // else started in the background
    int signal;
    int exitSignal;  // 0: exits with status 0
  } cases[] = {
      {"started with &, SIGTERM", false, SIGTERM, 0},
      {"started with &, SIGHUP", false, SIGHUP, 0},
      {"started with &, SIGUSR1", false, SIGUSR1, SIGUSR1},
      {"Ctrl+Z, SIGTERM", true, SIGTERM, 0},
      {"Ctrl+Z, SIGHUP", true, SIGHUP, 0},
      {"Ctrl+Z, SIGUSR1", true, SIGUSR1, SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {  // an ASSERT ends this row only
      PtyOptions options = withFile();
      options.jobControl = true;
      options.background = !c.stopWithCtrlZ;
      PtyProcess shell(options);
      ASSERT_TRUE(shell.started()) << shell.error();
      pid_t job = -1;
      ASSERT_TRUE(shell.waitFor([&] { return (job = shell.job()) > 0; }, kTimeout));
      if (c.stopWithCtrlZ) {
        waitForPause(shell);
        shell.type("\x1a");
        ASSERT_TRUE(shell.waitFor(
            [&] { return shell.foregroundGroup() == shell.pid() && processState(job) == 'T'; },
            kTimeout));
      } else {
        ASSERT_TRUE(shell.waitFor(
            [&] { return readFile(dir.file("report.enc")) == encoded("TXT", body); }, kTimeout));
        EXPECT_FALSE(shell.waitFor([&] { return processState(job) == 'T'; }, kStillWaiting))
            << "the background pause stopped itself";
        EXPECT_FALSE(shell.ended()) << "the pause waits in the background too";
      }
      // As bash's "kill %1": the signal, then SIGCONT to a stopped job only,
      // the job staying in the background. (A SIGCONT that reaches a running
      // job would also discard the stop that a leak checker's ptrace attach
      // sends at exit, and the instrumented tool would never end.)
      kill(-job, c.signal);
      if (c.stopWithCtrlZ) {
        EXPECT_FALSE(shell.waitFor([&] { return shell.ended(); }, kStillWaiting))
            << "a stopped job does nothing before it continues";
        kill(-job, SIGCONT);
      }
      ASSERT_TRUE(shell.waitExit(kTimeout)) << "the job is still there:" << whereProcessIs(job);
      EXPECT_EQ(shell.status().signal, c.exitSignal);
      if (c.exitSignal == 0) {
        EXPECT_EQ(shell.status().code, 0);
      }
      EXPECT_EQ(modeDifference(shell.modeBefore(), shell.terminalMode()), "");
      EXPECT_EQ(shell.standardOutput() + shell.standardError(), "");
    }();
  }
}

// Standard input a terminal that is not the controlling one (as under
// setsid): when it hangs up, no SIGHUP comes, and the hang-up itself is the
// close event.
TEST_F(ConsoleEndToEnd, HangUpOfTheInputTerminalEndsThePause) {
  InputTerminal input;
  ASSERT_TRUE(input.opened());
  PtyOptions options = withFile();
  options.standardInput = ttyname(input.slave);
  PtyProcess process(options);
  ASSERT_TRUE(process.started()) << process.error();
  EXPECT_TRUE(process.waitFor([&] { return input.pausing(); }, kTimeout))
      << "the pause never began";
  input.hangUp();
  expectCleanEnd(process, "input terminal hung up");
}

// ISIG, turned on at the start so that Ctrl+C stays a signal, is off again
// at the end of a run that found it off: after the pause, and after the
// beep of a run without a file name.
TEST_F(ConsoleEndToEnd, IsigIsGivenBackAsFound) {
  for (bool withName : {true, false}) {
    SCOPED_TRACE(withName ? "pause" : "beep");
    [&] {  // an ASSERT ends this row only
      PtyOptions options = withFile();
      if (!withName) options.args = {};
      options.adjustMode = [](termios& mode) { mode.c_lflag &= ~ISIG; };
      PtyProcess process(options);
      ASSERT_TRUE(process.started()) << process.error();
      EXPECT_TRUE(
          process.waitFor([&] { return (process.terminalMode().c_lflag & ISIG) != 0; }, kTimeout))
          << "the run never turned ISIG on";
      if (withName) {
        waitForPause(process);
        process.type("k");
      }
      ASSERT_TRUE(process.waitExit(kTimeout));
      EXPECT_TRUE(process.status().ended && process.status().signal == 0);
      EXPECT_EQ(process.status().code, 0);
      EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "");
    }();
  }
}

// A control signal the tool was started with ignored stays ignored, as
// under "nohup": it neither ends the pause nor the process.
TEST_F(ConsoleEndToEnd, ControlSignalsIgnoredAtTheStartStayIgnored) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    PtyOptions options = withFile();
    options.ignoredSignals = {signal};
    PtyProcess process(options);
    waitForPause(process);
    process.sendSignal(signal);
    EXPECT_FALSE(process.waitFor([&] { return process.ended(); }, kStillWaiting));
    process.type("n");
    expectCleanEnd(process, strsignal(signal));
  }
}

// A real crash in the middle of the pause, on the tool's own thread: a
// write through a null pointer, and abort. The terminal is given back and
// the process dies by the signal of the crash.
TEST_F(ConsoleEndToEnd, ACrashGivesTheTerminalBackFirst) {
  const struct {
    const char* how;
    int signal;
  } crashes[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}};
  for (const auto& c : crashes) {
    SCOPED_TRACE(c.how);
    [&] {  // an ASSERT ends this row only
      const std::string trigger = dir.file("crash-now");
      std::remove(trigger.c_str());
      PtyOptions options = withFile();
      options.adjustMode = [](termios& mode) { mode.c_lflag &= ~ISIG; };
      options.environment = {"LD_PRELOAD=" CRASH_PRELOAD, "FLIPENC_CRASH=" + std::string(c.how),
                             "FLIPENC_CRASH_TRIGGER=" + trigger,
                             // The sanitizer runtime, when there is one, need not come first.
                             sanitizerLeavesSignalsAlone() + ":verify_asan_link_order=0"};
      PtyProcess process(options);
      waitForPause(process);
      writeFile(trigger, "");
      ASSERT_TRUE(process.waitExit(kTimeout));
      EXPECT_EQ(process.status().signal, c.signal);
      EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "");
    }();
  }
}

// A second signal that ends the process, arriving just as the terminal is
// being given back (on the way out by Ctrl+C, at the exit after SIGTERM,
// at a stop), waits until the mode is back: the terminal is never left in
// the pause mode. A fatal second signal then ends the process.
TEST_F(ConsoleEndToEnd, ASecondSignalWaitsUntilTheTerminalIsBack) {
  const struct {
    const char* name;
    int first;
    int diesBy;
  } cases[] = {
      {"SIGINT", SIGINT, SIGINT},
      {"SIGTERM", SIGTERM, SIGUSR1},
      {"SIGTSTP", SIGTSTP, SIGUSR1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {  // an ASSERT ends this row only
      const std::string trigger = dir.file("second-signal-now");
      std::remove(trigger.c_str());
      PtyOptions options = withFile();
      options.environment = {"LD_PRELOAD=" CRASH_PRELOAD,
                             "FLIPENC_SIGNAL_AT_MODE_CHANGE=" + std::to_string(SIGUSR1),
                             "FLIPENC_CRASH_TRIGGER=" + trigger,
                             sanitizerLeavesSignalsAlone() + ":verify_asan_link_order=0"};
      PtyProcess process(options);
      waitForPause(process);
      writeFile(trigger, "");
      process.sendSignal(c.first);
      ASSERT_TRUE(process.waitExit(kTimeout));
      EXPECT_EQ(process.status().signal, c.diesBy);
      EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "");
    }();
  }
}

// Where the watch preload holds the tool on its way out, and how the test
// lets it go on.
class ExitHold {
 public:
  explicit ExitHold(const char* moment) : moment_(moment) {
    ok_ = !folder_.path().empty() && mkfifo(folder_.file("go").c_str(), 0600) == 0;
  }
  bool ok() const { return ok_; }
  std::vector<std::string> environment() const {
    return {"LD_PRELOAD=" PAUSE_WATCH_PRELOAD, std::string("FLIPENC_HOLD_AT=") + moment_,
            "FLIPENC_HOLD_FOLDER=" + folder_.path(),
            sanitizerLeavesSignalsAlone() + ":verify_asan_link_order=0"};
  }
  bool reached() const { return access(folder_.file("held").c_str(), F_OK) == 0; }
  // Without a reader (the tool is gone) there is nothing to let go.
  void release() const {
    const int go = open(folder_.file("go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (go < 0) return;
    [[maybe_unused]] const ssize_t written = write(go, "g", 1);
    close(go);
  }

 private:
  const char* moment_;
  TempDir folder_;
  bool ok_ = false;
};

// Closing an emulator's window hangs the terminal up, which ends the pause,
// and then sends SIGHUP to the job, which may come at any moment of the way
// out: just after the pause returned, or once the exit handlers have run
// (the control handler removed among them). Either way the run ends with
// status 0 and the terminal as it was.
TEST_F(ConsoleEndToEnd, AHangUpOrTerminateOnTheWayOutStillExitsZero) {
  const struct {
    const char* moment;
    const char* name;
    bool hangUp;  // the terminal hangs up first
    int signal;
  } cases[] = {
      {"exit", "SIGHUP", false, SIGHUP},
      {"exit", "SIGTERM", false, SIGTERM},
      {"exit", "hang-up, then SIGHUP", true, SIGHUP},
      {"after-exit-handlers", "SIGHUP", false, SIGHUP},
      {"after-exit-handlers", "SIGTERM", false, SIGTERM},
      {"after-exit-handlers", "hang-up, then SIGHUP", true, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.moment);
    [&] {  // an ASSERT ends this row only
      const ExitHold hold(c.moment);
      ASSERT_TRUE(hold.ok());
      PtyOptions options = withFile();
      options.environment = hold.environment();
      PtyProcess process(options);
      waitForPause(process);
      process.type("x");
      ASSERT_TRUE(process.waitFor([&] { return process.ended() || hold.reached(); }, kTimeout));
      ASSERT_FALSE(process.ended()) << "the run ended before the moment";
      if (c.hangUp) process.hangUp();
      process.sendSignal(c.signal);
      hold.release();
      ASSERT_TRUE(process.waitExit(kTimeout)) << "still running:" << whereProcessIs(process.pid());
      EXPECT_EQ(process.status().signal, 0);
      EXPECT_EQ(process.status().code, 0);
      if (!c.hangUp) {
        EXPECT_EQ(modeDifference(process.modeBefore(), process.terminalMode()), "");
      }
      EXPECT_EQ(process.standardOutput() + process.standardError(), "");
      EXPECT_EQ(readFile(dir.file("report.enc")), encoded("TXT", body));
    }();
  }
}

// The watch preload's log of the pause: its sleeps and its mode changes.
class PauseWatch {
 public:
  static constexpr long long kNsPerMs = 1000000;

  PauseWatch() = default;
  std::vector<std::string> environment() const {
    return {"LD_PRELOAD=" PAUSE_WATCH_PRELOAD, "FLIPENC_WATCH_LOG=" + log(),
            sanitizerLeavesSignalsAlone() + ":verify_asan_link_order=0"};
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct Sleep {
    long timeoutMs = 0;
    long result = 0;  // ppoll's: 0 timed out, 1 input, -1 a signal
    // On the clock of the tool's steady_clock, as the log has them.
    long long enteredNs = 0;
    long long returnedNs = 0;
    // When its time-out falls due.
    long long dueNs() const { return enteredNs + timeoutMs * kNsPerMs; }
  };
  // The line as a sleep; false for a mode change.
  static bool sleepOf(const std::string& line, Sleep& sleep) {
    long error = 0;
    return std::sscanf(line.c_str(), "ppoll %ld %ld %ld %lld %lld", &sleep.timeoutMs, &sleep.result,
                       &error, &sleep.enteredNs, &sleep.returnedNs) == 5;
  }
  static bool isPauseMode(const std::string& line) { return line == "mode pause"; }

  // The log's clock, read here.
  static long long nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  }

  // The sleeps after the first one from line `from` on that saw input, and
  // how early the look at the mode that was next then can be. That sleep
  // began after the one before it returned, with a time-out reaching its
  // next look at the mode, rounded up to a millisecond: so the look is due
  // no earlier than that return plus the time-out, less a millisecond. A
  // pause that waits for nothing else sleeps on until that look, however
  // late anyone ran: each later sleep's time-out falls due there or after.
  struct AfterInput {
    bool found = false;
    long long lookNotBeforeNs = 0;
    std::vector<std::string> sleeps;
    // How much of the second at least was left as the first of them began.
    long long leftNs() const {
      Sleep first;
      return !sleeps.empty() && sleepOf(sleeps.front(), first) ? lookNotBeforeNs - first.enteredNs
                                                               : 0;
    }
  };
  static AfterInput afterInput(const std::vector<std::string>& lines, std::size_t from) {
    AfterInput after;
    Sleep previous;
    bool hasPrevious = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Sleep sleep;
      if (!sleepOf(lines[i], sleep)) continue;
      if (after.found) {
        after.sleeps.push_back(lines[i]);
      } else if (i >= from && sleep.result > 0 && hasPrevious) {
        after.found = true;
        after.lookNotBeforeNs = previous.returnedNs + (sleep.timeoutMs - 1) * kNsPerMs;
      }
      previous = sleep;
      hasPrevious = true;
    }
    return after;
  }

 private:
  std::string log() const { return folder_.file("log"); }
  TempDir folder_;
};

// A short wait for more bytes and the rest of a second tell apart only when
// the input came early enough in the second; a sample where it came late (a
// loaded machine ran the test or the tool late) is taken again, this many
// times at most.
constexpr int kTries = 5;
constexpr long long kEarlyInTheSecondNs = 500 * PauseWatch::kNsPerMs;

// Continued after a stop during which the shell put its own mode back, the
// pause switches to its mode again before it sleeps once more: no sleep
// that ends by itself comes between SIGCONT and the mode.
TEST_F(ConsoleEndToEnd, AfterSigcontThePauseModeComesBackBeforeTheNextSleep) {
  const PauseWatch watch;
  PtyOptions options = withFile();
  options.environment = watch.environment();
  PtyProcess process(options);
  waitForPause(process);
  process.sendSignal(SIGSTOP);
  ASSERT_TRUE(process.waitFor([&] { return processState(process.pid()) == 'T'; }, kTimeout));
  // Stopped: whatever the tool does next, it does after SIGCONT.
  const long long stoppedNs = PauseWatch::nowNs();
  process.setTerminalMode(process.modeBefore());
  const std::size_t mark = watch.lines().size();
  process.sendSignal(SIGCONT);
  std::vector<std::string> after;
  ASSERT_TRUE(process.waitFor(
      [&] {
        const std::vector<std::string> lines = watch.lines();
        after.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())),
                     lines.end());
        return std::find_if(after.begin(), after.end(), PauseWatch::isPauseMode) != after.end();
      },
      kTimeout))
      << "the pause mode did not come back";
  for (const std::string& line : after) {
    if (PauseWatch::isPauseMode(line)) break;
    PauseWatch::Sleep sleep;
    ASSERT_TRUE(PauseWatch::sleepOf(line, sleep)) << line;
    // Stopped on its way out of a sleep, the tool logs it once continued.
    if (sleep.returnedNs < stoppedNs) continue;
    EXPECT_LT(sleep.result, 0) << "a whole sleep before the mode came back: " << line;
  }
  process.type("x");
  expectCleanEnd(process, "after SIGCONT");
}

// Waits until the pause's last sleep has just timed out at its look at the
// mode, so that the next one is a whole second, and returns the log's
// length then. What comes then is judged by the log's own times.
std::size_t afterAModeCheck(PtyProcess& process, const PauseWatch& watch) {
  const std::size_t start = watch.lines().size();
  std::size_t mark = 0;
  EXPECT_TRUE(process.waitFor(
      [&] {
        const std::vector<std::string> lines = watch.lines();
        PauseWatch::Sleep sleep;
        mark = lines.size();
        return lines.size() > start && PauseWatch::sleepOf(lines.back(), sleep) &&
               sleep.result == 0;
      },
      kTimeout));
  return mark;
}

// A lone Esc might start a sequence: the pause waits only a moment (the
// Windows console's 50 ms poll) for more bytes before it takes the key,
// even when its next look at the mode is most of a second away.
TEST_F(ConsoleEndToEnd, ALoneEscEndsThePauseAfterAShortWait) {
  constexpr long kShortWaitMs = 100;
  bool shown = false;
  for (int attempt = 1; attempt <= kTries && !shown && !HasFailure(); ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    [&] {
      const PauseWatch watch;
      PtyOptions options = withFile();
      options.environment = watch.environment();
      PtyProcess process(options);
      waitForPause(process);
      if (HasFatalFailure()) return;
      const std::size_t mark = afterAModeCheck(process, watch);
      process.type("\x1b");
      expectCleanEnd(process, "Esc");
      const std::vector<std::string> lines = watch.lines();
      for (const std::string& line : lines) {
        PauseWatch::Sleep sleep;
        // The mode is looked at again within a second, as the man page says.
        if (PauseWatch::sleepOf(line, sleep)) {
          EXPECT_LE(sleep.timeoutMs, 1000) << line;
        }
      }
      const PauseWatch::AfterInput after = PauseWatch::afterInput(lines, mark);
      ASSERT_TRUE(after.found) << "no sleep saw the Esc";
      for (const std::string& line : after.sleeps) {
        PauseWatch::Sleep sleep;
        ASSERT_TRUE(PauseWatch::sleepOf(line, sleep)) << line;
        EXPECT_LE(sleep.timeoutMs, kShortWaitMs) << line;
      }
      EXPECT_EQ(after.sleeps.size(), 1U) << "one short wait for the rest of a sequence";
      shown = after.leftNs() >= kEarlyInTheSecondNs;
    }();
  }
  EXPECT_TRUE(shown || HasFailure())
      << "in " << kTries << " tries the Esc never came early enough in its second";
}

// A report the console ignores is read at once and costs no extra wake-up:
// the pause goes back to sleep until its next look at the mode, instead of
// waiting a moment for more bytes first.
TEST_F(ConsoleEndToEnd, AfterAnIgnoredReportThePauseStillWakesOnceASecond) {
  const struct {
    const char* name;
    std::string bytes;
  } reports[] = {
      {"focus in", "\x1b[I"},
      {"X10 mouse", "\x1b[M !!"},
      {"UTF-8 mouse past column 95", "\x1b[M \xc2\x83>"},
      {"SGR mouse", "\x1b[<0;3;4M"},
  };
  const PauseWatch watch;
  PtyOptions options = withFile();
  options.environment = watch.environment();
  PtyProcess process(options);
  waitForPause(process);
  // Each report's wait ends just after a look at the mode: the next one's
  // starts there.
  std::size_t mark = afterAModeCheck(process, watch);
  for (const auto& report : reports) {
    SCOPED_TRACE(report.name);
    bool shown = false;
    for (int attempt = 1; attempt <= kTries && !shown; ++attempt) {
      SCOPED_TRACE("try " + std::to_string(attempt));
      process.type(report.bytes);
      // Up to the next sleep after the report that ends by itself.
      std::vector<std::string> lines;
      ASSERT_TRUE(process.waitFor(
          [&] {
            lines = watch.lines();
            bool inputSeen = false;
            for (std::size_t i = mark; i < lines.size(); ++i) {
              PauseWatch::Sleep sleep;
              if (!PauseWatch::sleepOf(lines[i], sleep)) continue;
              if (inputSeen && sleep.result == 0) {
                lines.resize(i + 1);
                return true;
              }
              inputSeen = inputSeen || sleep.result > 0;
            }
            return process.ended();
          },
          kTimeout));
      ASSERT_FALSE(process.ended()) << "the report ended the pause";
      const PauseWatch::AfterInput after = PauseWatch::afterInput(lines, mark);
      ASSERT_TRUE(after.found) << "no sleep saw the report";
      for (const std::string& line : after.sleeps) {
        PauseWatch::Sleep sleep;
        ASSERT_TRUE(PauseWatch::sleepOf(line, sleep)) << line;
        EXPECT_GE(sleep.dueNs(), after.lookNotBeforeNs)
            << "a wait that ends " << (after.lookNotBeforeNs - sleep.dueNs()) / PauseWatch::kNsPerMs
            << " ms before the next look at the mode: " << line;
      }
      shown = after.leftNs() >= kEarlyInTheSecondNs;
      mark = lines.size();
    }
    EXPECT_TRUE(shown) << "in " << kTries
                       << " tries the report never came early enough in its second";
  }
  process.type("y");
  expectCleanEnd(process, "after the reports");
}

// A report split across reads, after another report that came whole from
// a read that had begun the sleep's wait for more: its first part is kept
// for the rest, which the next read brings, and is never taken as keys
// (ESC [ alone would be Alt+[).
TEST_F(ConsoleEndToEnd, AReportSplitAcrossReadsAfterAnotherDoesNotEndThePause) {
  const PauseWatch watch;
  PtyOptions options = withFile();
  options.environment = watch.environment();
  // ESC [ | nothing yet | I ESC [ | nothing yet | O: the first read starts
  // a sequence and the pause waits for the rest; the second ends it and
  // starts the next report, whose rest the third brings.
  options.environment.push_back("FLIPENC_READ_PLAN=2,0,3,0");
  PtyProcess process(options);
  waitForPause(process);
  process.type("\x1b[I\x1b[O");
  const auto reads = [&] {
    std::vector<std::string> reads;
    for (const std::string& line : watch.lines()) {
      if (line.rfind("read ", 0) == 0) reads.push_back(line);
    }
    return reads;
  };
  ASSERT_TRUE(process.waitFor([&] { return reads().size() >= 5 || process.ended(); }, kTimeout))
      << "the split report was never read whole";
  // A key typed now comes in a read of its own: the pause was still going
  // once the whole report had been read.
  process.type("y");
  expectCleanEnd(process, "after the split report");
  EXPECT_EQ(reads(), (std::vector<std::string>{"read 2", "read -1", "read 3", "read -1", "read 1",
                                               "read 1"}))
      << "the bytes were not split as planned, or the pause ended before the key";
}

}  // namespace
}  // namespace flipenc
