// The negative control: writes what flipenc writes for an input (its
// extension in capitals, then every byte complemented) the careless way,
// over the output in place: truncate, write half, fsync, write the rest.
// Then waits for a key as flipenc does, so that it runs in the same
// harness. A cut in the middle leaves the output torn, which the replay
// must find.
//
//   careless_writer INPUT OUTPUT
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) return 1;
  static unsigned char body[1 << 20];
  const size_t length = strlen(argv[1]);
  size_t size = 3;
  for (size_t i = 0; i < 3; ++i) body[i] = (unsigned char)toupper(argv[1][length - 3 + i]);
  int c;
  while (size < sizeof body && (c = fgetc(in)) != EOF) body[size++] = (unsigned char)(255 - c);
  fclose(in);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  const size_t half = size / 2;
  if (write(out, body, half) != (ssize_t)half || fsync(out) != 0 ||
      write(out, body + half, size - half) != (ssize_t)(size - half) || close(out) != 0) {
    return 1;
  }
  struct termios mode, keys;
  tcgetattr(0, &mode);
  keys = mode;
  keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  tcsetattr(0, TCSANOW, &keys);
  char key;
  (void)!read(0, &key, 1);
  tcsetattr(0, TCSANOW, &mode);
  return 0;
}
