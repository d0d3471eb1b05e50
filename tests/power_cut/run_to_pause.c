// Runs a program in a pseudo-terminal of its own, as a user at a terminal
// would, and marks the moment its key pause begins: the terminal is
// switched out of line mode then. At that moment MARK is written (the
// block logger's mark file), then a key is typed to end the pause.
//
//   run_to_pause MARK PROGRAM [ARG...]
//
// Fails when the program ends before its pause, never reaches it, or does
// not end with status 0 after the key.
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Reads what the program put on the terminal, so that it never blocks.
static void drain(int master) {
  char buf[256];
  while (read(master, buf, sizeof buf) > 0) {
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: run_to_pause MARK PROGRAM [ARG...]\n");
    return 2;
  }
  int master, slave;
  if (openpty(&master, &slave, NULL, NULL, NULL) != 0) {
    perror("openpty");
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    if (slave > 2) close(slave);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  fcntl(master, F_SETFL, O_NONBLOCK);
  const double deadline = now() + 30;
  int status = 0;
  for (;;) {
    drain(master);
    struct termios mode;
    if (tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) == 0) break;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "run_to_pause: %s ended before its pause\n", argv[2]);
      return 1;
    }
    if (now() > deadline) {
      kill(child, SIGKILL);
      fprintf(stderr, "run_to_pause: %s never reached its pause\n", argv[2]);
      return 1;
    }
    usleep(2000);
  }
  const int mark = open(argv[1], O_WRONLY | O_CLOEXEC);
  if (mark < 0 || write(mark, "p", 1) != 1 || close(mark) != 0) {
    fprintf(stderr, "run_to_pause: cannot mark %s: %s\n", argv[1], strerror(errno));
    kill(child, SIGKILL);
    return 1;
  }
  if (write(master, "x", 1) != 1) {
    perror("run_to_pause: typing the key");
    kill(child, SIGKILL);
    return 1;
  }
  for (;;) {
    drain(master);
    if (waitpid(child, &status, WNOHANG) == child) break;
    if (now() > deadline) {
      kill(child, SIGKILL);
      fprintf(stderr, "run_to_pause: %s did not end after the key\n", argv[2]);
      return 1;
    }
    usleep(2000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "run_to_pause: %s ended with status %d\n", argv[2], status);
    return 1;
  }
  return 0;
}
