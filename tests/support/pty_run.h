// Runs a program in a pseudo-terminal of its own, the way a user at a
// terminal would: the terminal is its standard input and controlling
// terminal, so that keys typed, Ctrl+C and the bell behave as they would for
// a person. Standard output and standard error go to separate pipes, so that
// a test can tell them from what reached the terminal.
//
// Typical use, a run that ends its key pause with a key typed ahead:
//   PtyOptions options;
//   options.executable = FLIPENC_EXE;
//   options.args = {"report.txt"};
//   options.workingDirectory = dir;
//   options.typeAhead = "x";
//   PtyResult result = runInPty(options, std::chrono::seconds(10));
//   EXPECT_TRUE(result.exitedWith(0));
//   EXPECT_EQ(modeDifference(result.modeBefore, result.modeAfter), "");
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace flipenc::testing {

struct PtyOptions {
  std::string executable;
  std::vector<std::string> args;  // after the program name
  std::string workingDirectory;   // empty: the caller's
  // In the terminal's input queue before the program starts, as keys typed
  // while an earlier step was still running.
  std::string typeAhead;
  // A file for standard input instead of the terminal, which stays the
  // controlling terminal.
  std::string standardInput;
  // Changes the terminal's mode before the start (say, ISIG off).
  std::function<void(termios&)> adjustMode;
  // Runs the program as a job under a small job-control shell, so that
  // Ctrl+Z stops it: the shell takes the terminal back while the job is
  // stopped and, on resumeJob, gives it back and continues the job, as "fg"
  // does. pid() is then the shell's; it ends as the job ended.
  bool jobControl = false;
  // With jobControl: start the job in the background, as "program &" does;
  // the shell keeps the terminal until resumeJob.
  bool background = false;
  // Set in the program's environment ("NAME=value"), over what it inherits.
  std::vector<std::string> environment;
  // Signals the program starts with ignored, as under "nohup"; every other
  // signal starts with its default action.
  std::vector<int> ignoredSignals;
};

struct ExitStatus {
  bool ended = false;  // false while running or after a time-out
  int code = -1;       // exit status when it exited
  int signal = 0;      // the signal that ended it, 0 when it exited
};

class PtyProcess {
 public:
  explicit PtyProcess(const PtyOptions& options);
  ~PtyProcess();  // kills a program still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // False when the terminal or the process could not be made; error() says why.
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Keys typed at the terminal.
  void type(std::string_view keys);
  void sendSignal(int signal);
  // Closes the terminal's other side, as an emulator whose window is closed
  // does: the terminal hangs up. Its mode can no longer be read after it.
  void hangUp();
  // With jobControl: continue the stopped job in the foreground.
  void resumeJob();
  // The terminal's foreground process group.
  pid_t foregroundGroup() const;
  // With jobControl: the job's process (its group has the same number);
  // -1 before it is started.
  pid_t job() const;

  // Polls condition every few milliseconds, collecting output meanwhile,
  // until it holds (true) or the time is up (false).
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Waits for the program to end; false on time-out.
  bool waitExit(std::chrono::milliseconds timeout);
  // Whether the program has ended, without waiting.
  bool ended();

  ExitStatus status() const { return status_; }
  // The terminal's mode now, and as it was when the program started.
  termios terminalMode() const;
  // Changes the terminal's mode from outside, as "stty" at another terminal.
  void setTerminalMode(const termios& mode);
  const termios& modeBefore() const { return modeBefore_; }
  // Everything written to the terminal (echo, the bell, /dev/tty).
  const std::string& terminalOutput() const { return terminalOutput_; }
  const std::string& standardOutput() const { return stdout_; }
  const std::string& standardError() const { return stderr_; }

 private:
  void collect(int timeoutMs);
  void reap(int options);

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // kept open so the terminal's mode stays readable
  int stdoutPipe_ = -1;
  int stderrPipe_ = -1;
  termios modeBefore_{};
  ExitStatus status_;
  std::string terminalOutput_;
  std::string stdout_;
  std::string stderr_;
  std::string error_;
};

struct PtyResult {
  bool started = false;
  bool timedOut = false;
  ExitStatus status;
  termios modeBefore{};
  termios modeAfter{};
  std::string terminalOutput;
  std::string standardOutput;
  std::string standardError;

  bool exitedWith(int code) const {
    return status.ended && status.signal == 0 && status.code == code;
  }
};

// Starts the program, waits for it to end, and kills it after timeout.
PtyResult runInPty(const PtyOptions& options, std::chrono::milliseconds timeout);

// The settings in which two terminal modes differ, by name ("ICANON ECHO"),
// empty when they are the same.
std::string modeDifference(const termios& before, const termios& after);

// A fresh empty directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace flipenc::testing
