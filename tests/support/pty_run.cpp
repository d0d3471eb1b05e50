/*
 * Runs a program on a pseudo-terminal, with its output and errors on separate pipes, so that a
 * test can type to it, signal it and see how it ends. The constructor prepares everything and
 * forks; the child sets up its descriptors and signals, then execs directly or through a small
 * job-control shell. Nothing reads in the background: output gathers only when collect runs, which
 * the waiting calls do repeatedly. An ended child is reaped once and its status kept; the
 * destructor kills one still running.
 */
#include "support/pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace flipenc::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Appends what fd has now. False at its end, or when the terminal hung up.
bool drain(int fd, std::string& into) {
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means open but empty for now, which needs a non-blocking fd. End of file and other
    // errors count as the end.
    return n < 0 && errno == EAGAIN;
  }
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Exits the way the job ended: same status, or death by the same signal.
[[noreturn]] void endAsJobEnded(int status) {
  // The signal may be ignored or blocked here, and raise would then return; with both undone, the
  // parent sees a death by that signal.
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WTERMSIG(status));
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// A job-control shell with one job: the job gets the terminal (unless it
// starts in the background); when it stops, the shell takes the terminal
// back and waits for SIGUSR1 (the test's "fg") to give it back and continue
// the job. A job continued or ended meanwhile by someone else's signal is
// followed in the background, as a shell does.
void runAsJob(const char* const* argv, char* const* envp, bool background) {
  signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground group from anywhere
  sigset_t resume;
  sigemptyset(&resume);
  sigaddset(&resume, SIGUSR1);
  sigaddset(&resume, SIGCHLD);
  // Blocked before the fork, so that a signal sent before sigwait stays pending; an unblocked
  // SIGUSR1 would end the shell.
  sigprocmask(SIG_BLOCK, &resume, nullptr);
  const pid_t job = fork();
  if (job < 0) _exit(126);
  if (job == 0) {
    // Parent and child both set the group and the foreground, so that both are in place for each
    // of them, whichever runs first.
    setpgid(0, 0);
    if (!background) tcsetpgrp(STDIN_FILENO, getpid());
    // Ignored signals and the blocked mask survive exec, so both are undone. SIGTTOU had to stay
    // ignored until after tcsetpgrp.
    signal(SIGTTOU, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], const_cast<char* const*>(argv), envp);
    _exit(127);
  }
  setpgid(job, job);
  if (!background) tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) _exit(125);
    if (!WIFSTOPPED(status)) endAsJobEnded(status);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    for (;;) {
      int received = 0;
      sigwait(&resume, &received);
      if (received == SIGUSR1) {
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
        break;
      }
      // The SIGCHLD of the stop itself may still be pending; waitpid then returns 0 and the loop
      // waits for the next signal.
      const pid_t changed = waitpid(job, &status, WNOHANG | WCONTINUED);
      if (changed == job && !WIFCONTINUED(status)) endAsJobEnded(status);
      if (changed == job) break;
    }
  }
}

// The child: the terminal becomes its controlling terminal and standard
// input, the pipes its standard output and error. Only async-signal-safe
// calls from here to exec.
[[noreturn]] void startChild(int slave, int outWrite, int errWrite, const char* directory,
                             const char* input, const PtyOptions& options, const char* const* argv,
                             char* const* envp) {
  // login_tty replaces descriptors 0 to 2, so the input file and the pipes go in after it; the
  // terminal stays the controlling one.
  if (login_tty(slave) != 0) _exit(126);
  if (input != nullptr) {
    const int fd = open(input, O_RDONLY);
    if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(126);
    close(fd);
  }
  dup2(outWrite, STDOUT_FILENO);
  dup2(errWrite, STDERR_FILENO);
  if (outWrite > STDERR_FILENO) close(outWrite);
  if (errWrite > STDERR_FILENO) close(errWrite);
  // A program that dies of SIGQUIT leaves no core file behind.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // Default dispositions, whatever the test runner had.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGPIPE, SIGCHLD})
    signal(sig, SIG_DFL);
  for (int sig : options.ignoredSignals) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Comes after the input is opened: a relative input path starts from the test's folder, a
  // relative executable from this one.
  if (directory != nullptr && chdir(directory) != 0) _exit(126);
  if (options.jobControl) runAsJob(argv, envp, options.background);
  execve(argv[0], const_cast<char* const*>(argv), envp);
  _exit(127);
}

}  // namespace

PtyProcess::PtyProcess(const PtyOptions& options) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    error_ = std::string("openpty: ") + std::strerror(errno);
    return;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  termios mode{};
  tcgetattr(slave_, &mode);
  if (options.adjustMode) {
    options.adjustMode(mode);
    tcsetattr(slave_, TCSANOW, &mode);
  }
  // Read back after the adjustment, so that later comparisons start from what the terminal really
  // took.
  tcgetattr(slave_, &modeBefore_);
  if (!options.typeAhead.empty()) type(options.typeAhead);

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<const char*> argv{options.executable.c_str()};
  for (const std::string& arg : options.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const char* directory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  // The environment, made before the fork: the child may only exec.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // The name keeps its "=", so that only whole names match: an inherited "HOME=/root" gives
    // "HOME=", which an extra "HOME=/tmp" replaces and an extra "HOMER=x" does not.
    const std::string_view name = text.substr(0, equals == text.npos ? text.size() : equals + 1);
    bool replaced = false;
    for (const std::string& extra : options.environment) {
      replaced = replaced || extra.compare(0, name.size(), name) == 0;
    }
    if (!replaced) environment.emplace_back(text);
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  // Taken only once the list is complete: growing it could move the strings and leave these
  // pointers dangling.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child's copy of the slave must survive exec: a duplicate without
  // close-on-exec, which login_tty turns into fds 0 to 2.
  const int childSlave = fcntl(slave_, F_DUPFD, 3);
  const pid_t pid = fork();
  const char* input = options.standardInput.empty() ? nullptr : options.standardInput.c_str();
  if (pid == 0)
    startChild(childSlave, outPipe[1], errPipe[1], directory, input, options, argv.data(),
               envp.data());
  close(childSlave);
  // A write end left open here would keep the pipes from ever reaching their end. slave_ does stay
  // open, so that the terminal's mode can be read after the program has ended.
  close(outPipe[1]);
  close(errPipe[1]);
  stdoutPipe_ = outPipe[0];
  stderrPipe_ = errPipe[0];
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    closeFd(stdoutPipe_);
    closeFd(stderrPipe_);
    return;
  }
  pid_ = pid;
  setNonBlocking(master_);
  setNonBlocking(stdoutPipe_);
  setNonBlocking(stderrPipe_);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !status_.ended) {
    kill(pid_, SIGKILL);
    reap(0);
  }
  closeFd(master_);
  closeFd(slave_);
  closeFd(stdoutPipe_);
  closeFd(stderrPipe_);
}

void PtyProcess::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = write(master_, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    } else {
      // The terminal may take no more for now. Reading its output meanwhile frees a program
      // blocked on writing, which can then read its keys.
      collect(1);
    }
  }
}

void PtyProcess::sendSignal(int signal) {
  // With job control pid_ is the shell, not the job. Once reaped, the number may belong to another
  // process, hence the check.
  if (pid_ > 0 && !status_.ended) kill(pid_, signal);
}

void PtyProcess::hangUp() {
  collect(0);
  closeFd(master_);
}

void PtyProcess::resumeJob() {
  // Meant for runs with job control: without the shell, SIGUSR1 reaches the program itself and by
  // default ends it.
  sendSignal(SIGUSR1);
}

pid_t PtyProcess::foregroundGroup() const {
  pid_t group = -1;
  ioctl(master_, TIOCGPGRP, &group);
  return group;
}

void PtyProcess::collect(int timeoutMs) {
  pollfd fds[3] = {{master_, POLLIN, 0}, {stdoutPipe_, POLLIN, 0}, {stderrPipe_, POLLIN, 0}};
  poll(fds, 3, timeoutMs);  // negative fds are skipped
  // The result is not used: the master stays open for typing and terminal requests. A finished
  // pipe is closed, or poll would return at once from then on.
  drain(master_, terminalOutput_);
  if (!drain(stdoutPipe_, stdout_)) closeFd(stdoutPipe_);
  if (!drain(stderrPipe_, stderr_)) closeFd(stderrPipe_);
}

// With options 0 this blocks until the child ends; with WNOHANG it only looks. An exit with 3 is
// kept as {true, 3, 0}, a death by signal 15 as {true, -1, 15}.
void PtyProcess::reap(int options) {
  int raw = 0;
  const pid_t got = waitpid(pid_, &raw, options);
  if (got != pid_) return;
  if (WIFEXITED(raw)) {
    status_ = {true, WEXITSTATUS(raw), 0};
  } else if (WIFSIGNALED(raw)) {
    status_ = {true, -1, WTERMSIG(raw)};
  }
}

bool PtyProcess::ended() {
  if (pid_ > 0 && !status_.ended) reap(WNOHANG);
  return status_.ended;
}

bool PtyProcess::waitFor(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Output first, then the condition, then the clock: the condition sees the newest output and
    // is tried even with a timeout of 0.
    collect(0);
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    collect(5);
  }
}

bool PtyProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!started()) return false;
  const bool done = waitFor([this] { return ended(); }, timeout);
  collect(0);  // what was written just before the end
  return done;
}

// Reads the first pid in the kernel's list of pid_'s children; the shell has one child, the job.
// Gives -1 when there is none.
pid_t PtyProcess::job() const {
  if (pid_ <= 0) return -1;
  const std::string path =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  int child = -1;
  if (std::fscanf(file, "%d", &child) != 1) child = -1;
  std::fclose(file);
  return child;
}

void PtyProcess::setTerminalMode(const termios& mode) {
  tcsetattr(slave_, TCSANOW, &mode);
}

termios PtyProcess::terminalMode() const {
  termios mode{};
  tcgetattr(slave_, &mode);
  return mode;
}

PtyResult runInPty(const PtyOptions& options, std::chrono::milliseconds timeout) {
  PtyProcess process(options);
  PtyResult result;
  result.started = process.started();
  if (!result.started) return result;
  result.timedOut = !process.waitExit(timeout);
  result.status = process.status();
  result.modeBefore = process.modeBefore();
  // Read while process still holds the terminal: on return its destructor closes it, and kills a
  // program that timed out.
  result.modeAfter = process.terminalMode();
  result.terminalOutput = process.terminalOutput();
  result.standardOutput = process.standardOutput();
  result.standardError = process.standardError();
  return result;
}

namespace {

struct Flag {
  tcflag_t termios::*field;
  tcflag_t bit;
  const char* name;
};

// The settings a program at a terminal might change.
const Flag kFlags[] = {
    {&termios::c_lflag, ICANON, "ICANON"}, {&termios::c_lflag, ECHO, "ECHO"},
    {&termios::c_lflag, ECHOE, "ECHOE"},   {&termios::c_lflag, ECHOK, "ECHOK"},
    {&termios::c_lflag, ECHONL, "ECHONL"}, {&termios::c_lflag, ISIG, "ISIG"},
    {&termios::c_lflag, IEXTEN, "IEXTEN"}, {&termios::c_lflag, TOSTOP, "TOSTOP"},
    {&termios::c_iflag, IXON, "IXON"},     {&termios::c_iflag, IXOFF, "IXOFF"},
    {&termios::c_iflag, ICRNL, "ICRNL"},   {&termios::c_iflag, INLCR, "INLCR"},
    {&termios::c_iflag, IGNCR, "IGNCR"},   {&termios::c_iflag, ISTRIP, "ISTRIP"},
    {&termios::c_iflag, BRKINT, "BRKINT"}, {&termios::c_oflag, OPOST, "OPOST"},
    {&termios::c_oflag, ONLCR, "ONLCR"},   {&termios::c_cflag, CSIZE, "CSIZE"},
    {&termios::c_cflag, PARENB, "PARENB"}, {&termios::c_cflag, CREAD, "CREAD"},
};

}  // namespace

std::string modeDifference(const termios& before, const termios& after) {
  std::string difference;
  auto add = [&difference](const std::string& name) {
    if (!difference.empty()) difference += ' ';
    difference += name;
  };
  for (const Flag& flag : kFlags) {
    // The exclusive or leaves the bits that differ. CSIZE is a mask of several bits, so going from
    // CS8 to CS7 adds one "CSIZE".
    if (((before.*flag.field ^ after.*flag.field) & flag.bit) != 0) add(flag.name);
  }
  for (std::size_t i = 0; i < NCCS; ++i) {
    if (before.c_cc[i] != after.c_cc[i]) add("c_cc[" + std::to_string(i) + "]");
  }
  // Catches a change of flags outside the table, but names it only when nothing else was found.
  if (before.c_iflag != after.c_iflag || before.c_oflag != after.c_oflag ||
      before.c_cflag != after.c_cflag || before.c_lflag != after.c_lflag) {
    if (difference.empty()) add("other flags");
  }
  return difference;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "flipenc-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace flipenc::testing
