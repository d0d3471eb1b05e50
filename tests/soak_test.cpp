// A soak of the real tool: 1,000 runs over random names and contents, two at
// a time in one folder. Every round trip (encode, remove the input, decode)
// must give the header and names written out in the table below and the
// content back exactly, and no run may leave anything behind. Now and then
// both workers encode at the same moment onto one output name: the output
// must then be exactly one of the two encodings, never a mixture.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/disk_state.h"
#include "support/pty_run.h"

namespace flipenc::testing {
namespace {

constexpr int kWorkers = 2;
// Two runs per round trip, plus one per race: 1,020 runs in all.
constexpr int kRoundTripsPerWorker = 250;
constexpr int kCollisionEvery = 25;  // round trips between two racing encodes

std::string complemented(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(~c);
  return bytes;
}

// How the tool names and heads a file, written out by hand. Each name ends an
// input whose start is random bytes; the cut falls inside these last bytes,
// so the outputs end as given here.
struct NameCase {
  const char* input;
  const char* header;
  const char* encoded;
  const char* decoded;
};

const NameCase kNameCases[] = {
    {"report.txt", "TXT", "report.enc", "report.txt"},
    {"Photo.JPG", "JPG", "Photo.enc", "Photo.jpg"},
    {"song.Mp3", "MP3", "song.enc", "song.mp3"},
    {"notes.enc.tXt", "TXT", "notes.enc.enc", "notes.enc.txt"},
    {"photo.jpeg", "PEG", "photo..enc", "photo..peg"},
    {"archive.gz", ".GZ", "archiv.enc", "archiv.asc"},
    {"a b-c.h", "C.H", "a b.enc", "a b.asc"},
    {"README", "DME", "RE.enc", "RE.dme"},
    {"abcd", "BCD", ".enc", ".bcd"},
    {"x.ENCx", "NCX", "x..enc", "x..ncx"},
    {"back\\slash.Z9q", "Z9Q", "back\\slash.enc", "back\\slash.z9q"},
    {"ctrl\x01\x7f.d0c", "D0C", "ctrl\x01\x7f.enc", "ctrl\x01\x7f.d0c"},
    {"high.t\xe9x", "T\xe9X", "high.enc", "high.asc"},
    {"-dash.\xff\x80z", "\xff\x80Z", "-dash.enc", "-dash.asc"},
};

std::string encodedContent(const std::string& header, const std::string& plain) {
  return header + complemented(plain);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The folder's names that start with prefix.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : readDiskState(folder)) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

class Worker {
 public:
  Worker(std::string folder, int id, std::uint64_t seed)
      : folder_(std::move(folder)), id_(std::to_string(id)), tag_("w" + id_ + "-"), random_(seed) {}

  // One round trip over a random name and content.
  void roundTrip(int round) {
    const NameCase& row = kNameCases[std::size_t(pick(0, int(std::size(kNameCases)) - 1))];
    const std::string start = randomStart(round);
    const std::string name = start + row.input;
    const std::string content = randomContent();
    SCOPED_TRACE("input " + printableName(name) + ", " + std::to_string(content.size()) + " bytes");
    writeFile(path(name), content);
    if (!run(name)) return;
    const std::string encoded = start + row.encoded;
    EXPECT_EQ(readFile(path(encoded)), encodedContent(row.header, content))
        << "encoded as " << printableName(encoded);
    unlink(path(name).c_str());

    if (!run(encoded)) return;
    const std::string decoded = start + row.decoded;
    EXPECT_EQ(readFile(path(decoded)), content) << "decoded as " << printableName(decoded);
    // Nothing else of this round is left: the encoded file and the decoded
    // one, no temporary file.
    const std::string roundPrefix = tag_ + std::to_string(round) + "-";
    std::vector<std::string> expected{encoded, decoded};
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(namesStartingWith(folder_, roundPrefix), expected);
    unlink(path(encoded).c_str());
    unlink(path(decoded).c_str());
  }

  // Encodes its own input onto the output name that the other worker's
  // input shares; returns the encoding it would write.
  std::string racingEncode(int race) {
    // race-N.w0x and race-N.w1x: headers W0X and W1X, both onto race-N.enc.
    const std::string name = "race-" + std::to_string(race) + ".w" + id_ + "x";
    const std::string content = randomContent();
    writeFile(path(name), content);
    run(name);
    unlink(path(name).c_str());
    return encodedContent("W" + id_ + "X", content);
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  bool run(const std::string& name) {
    PtyOptions options;
    options.executable = FLIPENC_EXE;
    options.args = {name};
    options.workingDirectory = folder_;
    options.typeAhead = "x";
    const PtyResult result = runInPty(options, std::chrono::seconds(60));
    EXPECT_TRUE(result.exitedWith(0))
        << "run on " << printableName(name) << " ended with " << result.status.code << "/"
        << result.status.signal << (result.timedOut ? " (timed out)" : "");
    EXPECT_EQ(result.standardOutput + result.standardError, "");
    return result.exitedWith(0);
  }

  // The worker's tag and the round come first, so that no two names of the
  // soak meet; then random bytes, which the tool must pass through as they
  // are.
  std::string randomStart(int round) {
    std::string start = tag_ + std::to_string(round) + "-";
    for (int i = pick(0, 24); i > 0; --i) start += randomNameByte();
    return start;
  }

  char randomNameByte() {
    for (;;) {
      const char c = static_cast<char>(pick(1, 255));
      if (c != '/') return c;
    }
  }

  std::string randomContent() {
    const int kind = pick(0, 19);
    const int size = kind < 8    ? pick(0, 16)
                     : kind < 16 ? pick(0, 8192)
                     : kind < 19 ? pick(0, 1 << 18)
                                 : pick(1 << 20, 3 << 19);
    std::string bytes(std::size_t(size), '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    return bytes;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string folder_;
  std::string id_;
  std::string tag_;
  std::mt19937_64 random_;
};

TEST(SoakTest, ParallelRoundTripsAreExactAndLeaveNothing) {
  TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const std::uint64_t seed = std::random_device{}();
  std::barrier meet(kWorkers);
  std::vector<std::string> raced(kWorkers);
  std::vector<std::thread> threads;
  for (int id = 0; id < kWorkers; ++id) {
    threads.emplace_back([&, id] {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", worker " + std::to_string(id));
      Worker worker(folder.path(), id, seed + std::uint64_t(id));
      for (int round = 0; round < kRoundTripsPerWorker; ++round) {
        worker.roundTrip(round);
        if (round % kCollisionEvery != 0) continue;
        meet.arrive_and_wait();
        raced[std::size_t(id)] = worker.racingEncode(round);
        meet.arrive_and_wait();
        if (id == 0) {
          const std::string output = worker.path("race-" + std::to_string(round) + ".enc");
          const std::string written = readFile(output);
          EXPECT_TRUE(written == raced[0] || written == raced[1])
              << "the racing encodes left " << written.size() << " bytes, a mixture";
          unlink(output.c_str());
        }
        meet.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every run's files were removed as the soak went: anything left is a
  // temporary file or an output that should not exist.
  EXPECT_EQ(diskDifference({}, readDiskState(folder.path())), "");
}

}  // namespace
}  // namespace flipenc::testing
