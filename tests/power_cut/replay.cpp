// Rebuilds the states a power cut could leave from a block logger's log and
// has each checked. A disk keeps every write that a flush has covered; of
// the writes since the last flush, any may be lost. So the states are:
// - the prefix at every write and every flush (and at the mark), as a disk
//   that writes in order would leave them;
// - for each flush epoch (the writes between two flushes), every write
//   dropped in turn, then at 4 KiB granularity every block dropped in turn
//   (an even spread of them in a big epoch) and seeded random subsets
//   dropped: there a write is cut into the 4 KiB blocks of the disk it
//   covers, each kept or lost on its own. States that give the same disk are
// checked once.
//
// A state comes after the pause when the cut it stands for can have come
// after the mark: a prefix that ends past it, or an epoch that ends past it
// (its unflushed writes may be lost after the mark as well).
//
//   replay LOG BASE WORKDIR JOBS SEED CHECK [ARG...]
//
// BASE is the image as it was when the log began. Each state is written to
// WORKDIR/state-N.img (one per job at a time) and checked by running
// CHECK ARG... IMAGE AFTER_PAUSE LABEL, JOBS at once; a check that fails
// prints why. Prints the counts; exits 1 when any state failed its check.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include "log_format.h"
}

namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kMaxBlockDrops = 64;  // per epoch
constexpr int kRandomSubsets = 12;          // per epoch

struct Unit {
  std::uint64_t offset;
  std::uint32_t size;
  std::size_t data;  // where its bytes start in the log
  std::uint64_t hash;
};

struct State {
  std::size_t prefix;             // units 0..prefix-1 are written
  std::set<std::size_t> dropped;  // except these
  bool afterPause;
  std::string label;
};

std::uint64_t fnv(const unsigned char* data, std::size_t size,
                  std::uint64_t h = 1469598103934665603ULL) {
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
  return h;
}

std::vector<unsigned char> readAll(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(2);
  }
  unsigned char buf[1 << 16];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  return bytes;
}

// Copies base into path, holes kept as holes.
bool copyImage(int base, const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  struct stat st;
  ::fstat(base, &st);
  bool ok = ::ftruncate(out, st.st_size) == 0;
  off_t at = 0;
  while (ok && at < st.st_size) {
    const off_t data = ::lseek(base, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(base, data, SEEK_HOLE);
    off_t in = data, to = data;
    while (ok && in < hole) {
      const ssize_t n = ::copy_file_range(base, &in, out, &to, std::size_t(hole - in), 0);
      ok = n > 0;
    }
    at = hole;
  }
  return ::close(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: replay LOG BASE WORKDIR JOBS SEED CHECK [ARG...]\n");
    return 2;
  }
  const std::vector<unsigned char> log = readAll(argv[1]);
  const int base = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (base < 0) {
    std::perror(argv[2]);
    return 2;
  }
  const std::string workdir = argv[3];
  const int jobs = std::max(1, std::atoi(argv[4]));
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
  std::vector<char*> check(argv + 6, argv + argc);

  // The log as units, with where each write, flush and the mark fell.
  std::vector<Unit> units;
  std::vector<std::size_t> writeEnds, flushes;
  std::size_t mark = SIZE_MAX;
  for (std::size_t at = 0; at + sizeof(LogRecord) <= log.size();) {
    LogRecord r;
    std::memcpy(&r, &log[at], sizeof r);
    at += sizeof r;
    if (r.kind == kWrite) {
      for (std::uint64_t piece = r.offset; piece < r.offset + r.size;) {
        const std::uint64_t end = std::min(r.offset + r.size, (piece / kBlock + 1) * kBlock);
        const std::size_t data = at + (piece - r.offset);
        const auto size = std::uint32_t(end - piece);
        units.push_back({piece, size, data, fnv(&log[data], size, piece * 31 + size)});
        piece = end;
      }
      at += r.size;
      writeEnds.push_back(units.size());
    } else if (r.kind == kFlush) {
      flushes.push_back(units.size());
    } else if (r.kind == kMark && mark == SIZE_MAX) {
      mark = units.size();
    }
  }
  if (mark == SIZE_MAX) {
    std::fprintf(stderr, "replay: the log holds no mark\n");
    return 2;
  }

  std::vector<State> states;
  const auto prefix = [&](std::size_t p, const char* what) {
    states.push_back({p, {}, p >= mark, std::string(what) + " prefix " + std::to_string(p)});
  };
  prefix(0, "start");
  for (std::size_t p : writeEnds) prefix(p, "write");
  for (std::size_t p : flushes) prefix(p, "flush");
  prefix(mark, "mark");
  // Epochs: from one flush to the next, the last to the log's end.
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), flushes.begin(), flushes.end());
  bounds.push_back(units.size());
  std::size_t epochs = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::size_t from = bounds[i], to = bounds[i + 1];
    if (to <= from) continue;
    ++epochs;
    const bool after = to > mark;
    const std::string name = "epoch " + std::to_string(from) + "-" + std::to_string(to);
    for (std::size_t w = 0; w < writeEnds.size(); ++w) {
      const std::size_t first = w == 0 ? 0 : writeEnds[w - 1], end = writeEnds[w];
      if (first < from || end > to) continue;
      std::set<std::size_t> dropped;
      for (std::size_t u = first; u < end; ++u) dropped.insert(u);
      states.push_back({to, dropped, after, name + " without write " + std::to_string(w)});
    }
    // Each 4 KiB block dropped in turn: every one in a small epoch, an even
    // spread of kMaxBlockDrops in a big one.
    const std::size_t step = (to - from + kMaxBlockDrops - 1) / kMaxBlockDrops;
    for (std::size_t u = from; u < to && to - from > 1; u += step) {
      states.push_back({to, {u}, after, name + " without block " + std::to_string(u)});
    }
    for (int k = 0; k < kRandomSubsets && to - from > 1; ++k) {
      std::set<std::size_t> dropped;
      for (std::size_t u = from; u < to; ++u) {
        if (random() & 1) dropped.insert(u);
      }
      states.push_back({to, dropped, after, name + " random subset " + std::to_string(k)});
    }
  }

  // One check per distinct disk; a disk that some state after the pause
  // gives is checked as after the pause.
  std::map<std::uint64_t, std::size_t> seen;
  std::vector<State> distinct;
  for (State& s : states) {
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> last;
    for (std::size_t u = 0; u < s.prefix; ++u) {
      if (s.dropped.count(u) == 0) last[{units[u].offset, units[u].size}] = units[u].hash;
    }
    std::uint64_t h = 1469598103934665603ULL;
    for (const auto& [key, value] : last) h = (h ^ value) * 1099511628211ULL + key.first;
    const auto [it, fresh] = seen.emplace(h, distinct.size());
    if (fresh) {
      distinct.push_back(s);
    } else if (s.afterPause && !distinct[it->second].afterPause) {
      distinct[it->second].afterPause = true;
      distinct[it->second].label = s.label;
    }
  }

  std::size_t failed = 0, afterPause = 0;
  std::vector<pid_t> slot(std::size_t(jobs), 0);
  const auto reap = [&](bool any) {
    int status;
    const pid_t pid = ::waitpid(-1, &status, any ? 0 : WNOHANG);
    if (pid <= 0) return false;
    for (pid_t& p : slot) {
      if (p == pid) p = 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    return true;
  };
  for (const State& s : distinct) {
    afterPause += s.afterPause;
    auto free = std::find(slot.begin(), slot.end(), 0);
    while (free == slot.end()) {
      reap(true);
      free = std::find(slot.begin(), slot.end(), 0);
    }
    const std::string image = workdir + "/state-" + std::to_string(free - slot.begin()) + ".img";
    if (!copyImage(base, image)) {
      std::perror(image.c_str());
      return 2;
    }
    const int out = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t u = 0; u < s.prefix; ++u) {
      if (s.dropped.count(u) != 0) continue;
      if (::pwrite(out, &log[units[u].data], units[u].size, off_t(units[u].offset)) !=
          ssize_t(units[u].size)) {
        std::perror(image.c_str());
        return 2;
      }
    }
    ::close(out);
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> args = check;
      std::string after = s.afterPause ? "1" : "0";
      args.push_back(const_cast<char*>(image.c_str()));
      args.push_back(after.data());
      args.push_back(const_cast<char*>(s.label.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    *free = child;
  }
  while (reap(true)) {
  }
  std::printf(
      "%zu writes in %zu units, %zu flushes, %zu epochs: %zu states, %zu distinct, "
      "%zu of them after the pause; %zu failed\n",
      writeEnds.size(), units.size(), flushes.size(), epochs, states.size(), distinct.size(),
      afterPause, failed);
  return failed == 0 ? 0 : 1;
}
