// The block logger's log: records one after another, each this header and,
// for a write, size bytes of data written at offset.
#pragma once

#include <stdint.h>

enum { kWrite = 1, kFlush = 2, kMark = 3 };

struct LogRecord {
  uint32_t kind;
  uint32_t size;    // bytes of data after the header (writes only)
  uint64_t offset;  // where on the disk the data went
};
