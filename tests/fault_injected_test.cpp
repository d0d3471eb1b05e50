// The fault matrix for failures from below: a full disk, file-size and
// address-space limits, system-call errors injected with strace, files
// that change or turn into FIFOs under the run, other programs holding the
// output, and a start with the standard descriptors closed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/fault_matrix.h"

namespace flipenc::testing {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

std::string existingOutput(Scene& s) {
  s.file("r.txt", "Hi");
  s.file("r.enc", "old content");
  return "r.txt"s;
}

std::string newOutput(Scene& s) {
  s.file("r.txt", "Hi");
  return "r.txt"s;
}

// The folder as it was, and the preload's proof that the run reached the
// write that threw.
void thrownAtWrite(DiskState& d) {
  d[kThrown] = fileEntry("");
}

const FaultCase kCases[] = {
    {"FullDisk",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64}},
    {"FullDiskWithExistingOutput",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       s.file("big.enc", "old content");
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64}},

    // SIGXFSZ at its default action: the one the kernel raises past the
    // limit only fails the write, and the output is dropped, as on a full
    // disk (one sent by another process ends the run: see the signals).
    {"FileSizeLimitSignal",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       s.file("big.enc", "old content");
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64, .fileSizeSignal = true}},
    {"FileSizeLimitSignalNewOutput",
     [](Scene& s) {
       s.file("big.txt", megabyte());
       return "big.txt"s;
     },
     unchanged,
     {.fileSizeKiB = 64, .fileSizeSignal = true}},
    // The output is flushed before it gets its name: a flush that fails
    // keeps it from ever getting it.
    {"FlushFailsBeforeTheName",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "fsync,fdatasync:error=EIO"}},
    {"FlushFailsBeforeTheNameNewOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "fsync,fdatasync:error=EIO"}},
    // The folder is flushed once the output has its name (the second
    // flush): a folder that cannot be flushed leaves the output in place,
    // named and whole, since taking it back could only lose it.
    {"FolderFlushFailsAfterTheName",
     existingOutput,
     [](DiskState& d) { d["r.enc"].content = "TXT\xB7\x96"; },
     {.inject = "fsync:error=EIO:when=2"}},
    {"FolderFlushFailsAfterTheNameNewOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96"); },
     {.inject = "fsync:error=EIO:when=2"}},
    // An unnamed new output is linked straight onto its name: it never has
    // a temporary name, so it needs no rename. A named one does.
    {"NewOutputNeedsNoRename",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96"); },
     {.inject = "rename,renameat,renameat2:error=EIO"},
     unchanged},
    // A write that takes no byte fails the output; retrying would spin.
    {"WriteTakesNothing",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     unchanged,
     {.inject = "write:retval=0", .withoutSanitizers = true}},
    // Short of memory in the middle of the copy, the output is dropped, the
    // old one kept, and the run goes on to its pause.
    {"MemoryRunsOutDuringTheCopy", existingOutput, thrownAtWrite, {.thrown = Thrown::OutOfMemory}},
    {"MemoryRunsOutDuringTheCopyNewOutput",
     newOutput,
     thrownAtWrite,
     {.thrown = Thrown::OutOfMemory}},
    // Any other exception is a fault of the tool's own: it ends the run at
    // once, before the pause, with nothing printed, status 0, the old output
    // kept and no staged file left.
    {"ALogicErrorEndsTheRunBeforeItsPause",
     existingOutput,
     thrownAtWrite,
     {.thrown = Thrown::LogicError}},
    {"ALogicErrorEndsTheRunBeforeItsPauseNewOutput",
     newOutput,
     thrownAtWrite,
     {.thrown = Thrown::LogicError}},
    // Between the tool's type check and its open the input becomes a FIFO
    // with no writer: the open must not wait for one.
    {"InputTurnsIntoFifoAtOpen",
     [](Scene& s) {
       s.file("in.txt", "Hi");
       return "in.txt"s;
     },
     [](DiskState& d) { d["in.txt"] = fifoEntry(0644); },
     {.fifoOnOpen = "in.txt"}},
    // The same for an existing output, between its check and the look at
    // its metadata at the commit: it is left alone.
    {"OutputTurnsIntoFifoAtOpen",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fifoEntry(0644); },
     {.fifoOnOpen = "r.enc"}},
    // The metadata a replacement takes over are read from the file that was
    // looked at: opened in its place, another file gives nothing.
    {"OtherFileAtTheMetadataOpen",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content", 0640);
       s.file("other.bin", "other's", 0606, kAlice);
       s.attribute("other.bin", "user.note", "other's");
       return "r.txt"s;
     },
     unchanged,
     {.swapOnOpen = "r.enc:other.bin"}},
    // The flush can take long: what changes at the output meanwhile is seen
    // by the last look, which comes after it.
    {"OutputMadeReadOnlyDuringFlush",
     existingOutput,
     [](DiskState& d) { d["r.enc"].mode = 0444; },
     {.pauseAt = "fsync", .change = [](Scene& s) { s.mode("r.enc", 0444); }}},
    {"OutputGivenToAnotherUserDuringFlush",
     existingOutput,
     [](DiskState& d) { d["r.enc"].owner = std::to_string(kAlice) + ":0"; },
     {.pauseAt = "fsync", .change = [](Scene& s) { s.owner("r.enc", kAlice); }}},
    {"OutputGivenToAnotherGroupDuringFlush",
     existingOutput,
     [](DiskState& d) { d["r.enc"].owner = "0:" + std::to_string(kTeam); },
     {.pauseAt = "fsync", .change = [](Scene& s) { s.group("r.enc", kTeam); }}},
    // A file that appears at a new output's name after the last look, just
    // before the output takes the name, is kept.
    {"NewOutputsNameTakenAtTheLastMoment",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("appeared", 0600); },
     {.appearOnNaming = "r.enc"}},
    {"SecondNameOfOutputKept",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content");
       s.hardLink("other.bin", "r.enc");
       return "r.txt"s;
     },
     // The output gets a new file; the old one lives on under its other name.
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96"); }},
    // Whether the output may be replaced is decided without opening it: a
    // lease on it stays, and a running program's file is replaced.
    {"ReadLeaseOnOutputKept",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content", 0640);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0640); },
     {.hold = Hold::ReadLease}},
    {"WriteLeaseOnOutputKept",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.file("r.enc", "old content", 0640);
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", 0640); },
     {.hold = Hold::WriteLease}},
    {"RunningProgramAsOutput",
     [](Scene& s) {
       s.file("r.txt", "Hi");
       s.copyOf("r.enc", "/bin/sleep");
       return "r.txt"s;
     },
     [](DiskState& d) { d["r.enc"] = fileEntry("TXT\xB7\x96", d["r.enc"].mode); },
     {.hold = Hold::RunningProgram}},
    // An input that changes during the copy.
    {"InputShrinksDuringCopy",
     ownBigInputWithOutput,
     [](DiskState& d) {
       std::string start(kShrunkSize, '\0');
       bigBytes(0, start);
       d["big.txt"] = fileEntry(start);
     },
     {.copyChange = CopyChange::InputShrinks}},
    {"InputGrowsDuringCopy",
     ownBigInputWithOutput,
     // Only the bytes there at the start are encoded.
     [](DiskState& d) {
       d["big.txt"] = fileEntry(bigDigest("", false, kGrowth));
       d["big.enc"] = fileEntry(bigDigest("TXT", true));
     },
     {.copyChange = CopyChange::InputGrows}},
};

INSTANTIATE_TEST_SUITE_P(InjectedErrors, FaultMatrixTest, everyStaging(kCases), caseName);

// With too little address space left for the copy's 1 MiB block, the copy
// goes on in smaller blocks: the output is whole, nothing is printed, the
// run pauses and ends with status 0.
TEST_F(LimitsTest, TooLittleAddressSpaceForTheCopyBlockStillCopiesWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs far more address space than any such limit";
#endif
  // What the tool's whole run takes, 1 MiB block included.
  std::uint64_t peakKiB = 0;
  {
    PtyProcess tool(shellRun("exec \"$0\" \"$1\""));
    ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)));
    ASSERT_FALSE(tool.ended());
    peakKiB = peakAddressSpaceKiB(tool.pid());
    tool.type("x");
    ASSERT_TRUE(tool.waitExit(seconds(60)));
  }
  ASSERT_GT(peakKiB, 1024u);
  ASSERT_EQ(unlink(dir_.file("big.enc").c_str()), 0);

  const std::uint64_t limitKiB = peakKiB - 512;
  PtyProcess tool(
      shellRun("exec prlimit --as=" + std::to_string(limitKiB * 1024) + " \"$0\" \"$1\""));
  ASSERT_TRUE(tool.waitFor([&] { return tool.ended() || pausing(tool); }, seconds(60)));
  ASSERT_FALSE(tool.ended()) << "no pause under a limit of " << limitKiB
                             << " KiB: " << tool.standardError();
  tool.type("x");
  ASSERT_TRUE(tool.waitExit(seconds(60)));
  EXPECT_EQ(tool.status().signal, 0);
  EXPECT_EQ(tool.status().code, 0);
  EXPECT_EQ(tool.standardOutput(), "");
  EXPECT_EQ(tool.standardError(), "");
  EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
}

// Started with standard input, output and error closed, the run's files
// must not take descriptors 0 to 2, where whatever the runtime writes to
// standard error would land in the output.
TEST_F(LimitsTest, ClosedStandardDescriptorsAreNotTakenByTheFiles) {
  PtyProcess tool(shellRun("exec \"$0\" \"$1\" 0<&- 1>&- 2>&-"));
  ASSERT_TRUE(tool.started()) << tool.error();
  // The output's name appears only once it is whole; the pause follows.
  ASSERT_TRUE(tool.waitFor(
      [&] { return tool.ended() || readDiskState(dir_.path()).contains("big.enc"); }, seconds(60)));
  ASSERT_FALSE(tool.ended()) << "the tool ended before its pause";
  for (int fd = 0; fd <= 2; ++fd) {
    const std::filesystem::path link =
        "/proc/" + std::to_string(tool.pid()) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << "descriptor " << fd;
  }
  tool.sendSignal(SIGTERM);
  ASSERT_TRUE(tool.waitExit(seconds(60)));
  // SIGTERM ends the pause with status 0, or the run by the signal if it
  // falls just before the pause began.
  EXPECT_TRUE(tool.status().code == 0 || tool.status().signal == SIGTERM);
  EXPECT_EQ(diskDifference(expected_, readDiskState(dir_.path())), "");
}

}  // namespace
}  // namespace flipenc::testing
