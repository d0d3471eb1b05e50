// A disk that remembers what reached it: a FUSE file system on libfuse3
// that serves one image file as its file "disk", for a loop device to use,
// and logs every write and every flush in the order it serves them. A
// second file, "mark", logs a mark when written, so that a moment seen
// from outside (the tool's pause) has its place among the writes.
//
//   block_logger IMAGE LOG MOUNTPOINT
//
// Runs single-threaded, so the log's order is the order the requests were
// served: a flush arrives only after the writes it covers were answered.
// The log is a sequence of records, each a header (struct LogRecord) and, for
// a write, its bytes.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_format.h"

static int image = -1;
static FILE* logFile;
static off_t imageSize;

static void logRecord(uint32_t kind, uint64_t offset, const void* data, uint32_t size) {
  struct LogRecord header = {kind, size, offset};
  if (fwrite(&header, sizeof header, 1, logFile) != 1 ||
      (size > 0 && fwrite(data, size, 1, logFile) != 1) || fflush(logFile) != 0) {
    perror("block_logger: log");
    abort();
  }
}

static int isDisk(const char* path) {
  return strcmp(path, "/disk") == 0;
}
static int isMark(const char* path) {
  return strcmp(path, "/mark") == 0;
}

static int getattrOp(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
  } else if (isDisk(path)) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = imageSize;
  } else if (isMark(path)) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int readdirOp(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "disk", NULL, 0, 0);
  fill(buf, "mark", NULL, 0, 0);
  return 0;
}

static int openOp(const char* path, struct fuse_file_info* fi) {
  if (!isDisk(path) && !isMark(path)) return -ENOENT;
  // No page cache in between: every write the loop device makes is served
  // here when it makes it.
  fi->direct_io = 1;
  return 0;
}

static int truncateOp(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)size, (void)fi;
  return isMark(path) ? 0 : -EPERM;
}

static int readOp(const char* path, char* buf, size_t size, off_t offset,
                  struct fuse_file_info* fi) {
  (void)fi;
  if (!isDisk(path)) return -EBADF;
  const ssize_t got = pread(image, buf, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int writeOp(const char* path, const char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  (void)fi;
  if (isMark(path)) {
    logRecord(kMark, 0, NULL, 0);
    return (int)size;
  }
  if (!isDisk(path)) return -EBADF;
  if (offset < 0 || offset + (off_t)size > imageSize) return -ENOSPC;
  const ssize_t put = pwrite(image, buf, size, offset);
  if (put < 0) return -errno;
  logRecord(kWrite, (uint64_t)offset, buf, (uint32_t)put);
  return (int)put;
}

static int fsyncOp(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)datasync, (void)fi;
  if (isDisk(path)) logRecord(kFlush, 0, NULL, 0);
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = getattrOp,
    .readdir = readdirOp,
    .open = openOp,
    .truncate = truncateOp,
    .read = readOp,
    .write = writeOp,
    .fsync = fsyncOp,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: block_logger IMAGE LOG MOUNTPOINT\n");
    return 2;
  }
  image = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (image < 0 || fstat(image, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  imageSize = st.st_size;
  logFile = fopen(argv[2], "wbe");
  if (logFile == NULL) {
    perror(argv[2]);
    return 1;
  }
  // Foreground and single-threaded; the loop device and mount are root's.
  char* fuseArgs[] = {argv[0], "-f", "-s", "-o", "fsname=block_logger", argv[3], NULL};
  return fuse_main(6, fuseArgs, &operations, NULL);
}
