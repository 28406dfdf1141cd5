// Runs of zuta over a file layer that fails chosen calls: every I/O error ends with its
// message and status 1, and the undo file as written puts back every target byte that
// reached the file; short counts and EINTR are retried and change nothing.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

using namespace std::string_literals;
using Kind = FaultFileSystem::Kind;

constexpr uint32_t kRngStart = 777001;
constexpr std::size_t kTargetSize = 6 << 20;
constexpr std::size_t kDense = 5 << 20;

// Dense lists over the first 5 MiB (more than one commit), scattered lists further on
// (several writes in one flush), a byte, a text list and a write past the end.
std::string patchScript(std::mt19937& rng) {
  static_assert(kDense > WriteBatcher::kFullBytes);
  std::string script = "I/O fault patch\n@st0\n";
  for (std::size_t written = 0; written < kDense; written += 2000) script += "@hx[" + hex(randomBytes(rng, 2000)) + "]\n";
  for (std::size_t at = kDense + 1000; at < kTargetSize; at += 37000 + rng() % 9000) {
    script += "@st" + std::to_string(at) + "\n@hx[" + hex(randomBytes(rng, 1 + rng() % 600)) + "]\n";
  }
  script += "@st100\n@65\n@pa[text list]\n@st" + std::to_string(kTargetSize + 10) + "\n@hx[0102]\n@nd\n";
  return script;
}

struct FaultCase {
  const char* name;
  Kind kind;
  int nth;  // among the calls of kind on the file named below, if one is
  int error;              // 0: a short count instead
  std::size_t count = 0;  // the short count
  const char* message = nullptr;  // "Cannot read 'T'" and such; none: the run succeeds
  const char* file = "";          // the file the message names: "T" or "P.old"
  bool reached_target = false;    // target bytes were written before the failure
};

class IoFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::mt19937 rng(kRngStart);
    original_ = randomBytes(rng, kTargetSize);
    script_ = patchScript(rng);
    // The run without faults gives the bytes every retried run must give too.
    write("T", original_);
    write("P.PAT", script_);
    ASSERT_EQ(zutaOver(fs_, "T", "P.PAT").status, 0);
    patched_ = read("T");
    undo_ = read("P.old");
  }

  // Applies the undo file as the faulty run left it; the target's original bytes must be back.
  void expectUndoRestores() {
    zutaOver(fs_, "T", "P.old");
    EXPECT_TRUE(read("T").substr(0, original_.size()) == original_) << "the undo file does not restore the target";
  }

  std::string original_;
  std::string script_;
  std::string patched_;
  std::string undo_;
};

TEST_F(IoFaultTest, EveryFailureIsReportedAndTheUndoFileRestores) {
  const FaultCase cases[] = {
      {"first original-byte read fails", Kind::kReadAt, 1, EIO, 0, "Cannot read", "T"},
      {"a original-byte read after a commit fails", Kind::kReadAt, 12, EIO, 0, "Cannot read", "T", true},
      {"first undo sync fails", Kind::kSync, 1, EIO, 0, "Cannot write", "P.old"},
      {"a later undo sync fails", Kind::kSync, 2, EIO, 0, "Cannot write", "P.old", true},
      {"first undo write runs out of space", Kind::kAppend, 1, ENOSPC, 0, "Cannot write", "P.old"},
      {"a later undo write runs out of space", Kind::kAppend, 10, ENOSPC, 0, "Cannot write", "P.old", true},
      {"first target write fails", Kind::kWriteAt, 1, EIO, 0, "Cannot write", "T"},
      {"a target write in the middle of a flush fails", Kind::kWriteAt, 3, ENOSPC, 0, "Cannot write", "T", true},
      {"the undo file's folder cannot be synced", Kind::kSyncFolder, 1, EIO, 0, "Cannot write", "P.old"},
      // The patch comes back to the first block after a commit: its original bytes are
      // read back from the undo file.
      {"the undo file cannot be read back", Kind::kRead, 1, EIO, 0, "Cannot read", "P.old", true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    write("T", original_);
    FaultFileSystem faulty;
    faulty.fail(c.kind, c.nth, c.error, path(c.file));
    RunResult run = zutaOver(faulty, "T", "P.PAT");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + "file error: "s + c.message + " '" + path(c.file) + "'.\n");
    std::string verb = c.message;
    verb[0] = 'c';
    // A target write that failed may have changed the target all the same.
    bool touched = c.reached_target || c.kind == Kind::kWriteAt;
    EXPECT_EQ(run.err, "zuta: " + verb + " '" + path(c.file) + "': " + std::strerror(c.error) + "\n" +
                           (touched ? changedInPart(path("T"), path("P.old")) : notChanged(path("T"))));
    EXPECT_EQ(read("T") != original_, c.reached_target);
    expectUndoRestores();
  }
}

// A commit's undo entries are synced while the run reads on: when that sync fails, the
// run stops there, as if it had waited for the sync, though the script goes wrong later.
TEST_F(IoFaultTest, FailedSyncStopsTheRunBeforeALaterScriptError) {
  static_assert(kDense > WriteBatcher::kFullBytes);
  write("T", original_);
  write("Q.PAT", script_.substr(0, script_.find("@st" + std::to_string(kDense + 1000))) + "@hx[zz]\n");
  FaultFileSystem faulty;
  faulty.fail(Kind::kSync, 1, EIO);
  RunResult run = zutaOver(faulty, "T", "Q.PAT");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner + "file error: Cannot write '"s + path("Q.old") + "'.\n");
  EXPECT_TRUE(read("T") == original_) << "target bytes were written without their undo entries synced";
}

// The copy of overwritten sectors lives in a temporary file: when it cannot be made or
// written, the run stops with that message, and the undo file still restores.
TEST_F(IoFaultTest, FailedCopyOfTheFileAsItWasStopsTheRun) {
  struct Case {
    const char* name;
    Kind kind;
    const char* file;
  } cases[] = {
      {"the temporary file cannot be made", Kind::kOpenTemporary, ""},
      {"the temporary file cannot be written", Kind::kWriteAt, "(temporary)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    write("T", original_);
    FaultFileSystem faulty;
    faulty.fail(c.kind, 1, ENOSPC, c.file);
    RunResult run = zutaOver(faulty, "T", "P.PAT");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + "file error: Cannot write a temporary file.\n"s);
    expectUndoRestores();
  }
}

// A small file that a patch makes much longer: the copy of its original blocks never
// holds more than the file held, and it is found from the undo file only once a block
// overwritten before is asked for again, not for writes past the original end.
class OriginalCopyTest : public TempDirTest {};

TEST_F(OriginalCopyTest, HoldsNoMoreThanTheFileAsItWas) {
  struct Case {
    const char* name;
    const char* appended_from;  // where the long stretch of appended bytes starts
    const char* last;           // the script's last commands
    bool reads_undo_back;
  } cases[] = {
      {"a block overwritten whole is written again after bytes were appended", "1000", "@st5\n@hx[00]\n", true},
      {"bytes appended past the end of a block overwritten whole", "1001", "@st2000\n@hx[00]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    std::mt19937 rng(4711);
    const std::string original = randomBytes(rng, 1000);
    std::string script = "grows\n@st0\n@hx[" + hex(randomBytes(rng, 1000)) + "]\n@st" + c.appended_from + "\n";
    static_assert(kDense > WriteBatcher::kFullBytes);
    for (std::size_t written = 0; written < kDense; written += 2000) script += "@hx[" + hex(randomBytes(rng, 2000)) + "]\n";
    script += c.last + "@nd\n"s;
    write("T", original);
    write("P.PAT", script);
    FaultFileSystem faulty;
    RunResult run = zutaOver(faulty, "T", "P.PAT");
    ASSERT_EQ(run.status, 0);
    int64_t copy_end = 0;
    int undo_reads = 0;
    for (const FaultFileSystem::Call& call : faulty.calls()) {
      if (call.kind == Kind::kWriteAt && call.path == "(temporary)") {
        copy_end = std::max(copy_end, call.offset + static_cast<int64_t>(call.data.size()));
      }
      if (call.kind == Kind::kRead && call.path == path("P.old")) ++undo_reads;
    }
    EXPECT_LE(copy_end, static_cast<int64_t>(original.size()));
    EXPECT_EQ(undo_reads > 0, c.reads_undo_back);
    zutaOver(faulty, "T", "P.old");
    EXPECT_TRUE(read("T").substr(0, original.size()) == original) << "the undo file does not restore the target";
  }
}

// Short counts and interruptions are retried, and a way around a refused call is taken:
// the run gives the same bytes as one without faults.
TEST_F(IoFaultTest, ShortCountsInterruptionsAndRefusalsChangeNothing) {
  const FaultCase cases[] = {
      {"short patch read", Kind::kRead, 1, 0, 7},
      {"short original-byte read", Kind::kReadAt, 1, 0, 100, nullptr, "T"},
      {"short undo write", Kind::kAppend, 1, 0, 10},
      {"short target write", Kind::kWriteAt, 1, 0, 999, nullptr, "T"},
      {"short write of the copy of original bytes", Kind::kWriteAt, 1, 0, 999, nullptr, "(temporary)"},
      {"interrupted patch read", Kind::kRead, 2, EINTR},
      {"interrupted original-byte read", Kind::kReadAt, 2, EINTR, 0, nullptr, "T"},
      {"interrupted undo write", Kind::kAppend, 1, EINTR},
      {"interrupted target write", Kind::kWriteAt, 2, EINTR, 0, nullptr, "T"},
      {"interrupted undo sync", Kind::kSync, 1, EINTR},
      {"the file system refuses locks", Kind::kLock, 1, ENOLCK},
      {"short read of the undo file read back", Kind::kRead, 1, 0, 10, nullptr, "P.old"},
      {"interrupted read of the undo file read back", Kind::kRead, 1, EINTR, 0, nullptr, "P.old"},
      // Then every overwritten block is copied first, as without a way to read it back.
      {"the undo file cannot be opened to read it back", Kind::kOpen, 2, EACCES, 0, nullptr, "P.old"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    write("T", original_);
    FaultFileSystem faulty;
    std::string on = *c.file == '\0' || *c.file == '(' ? c.file : path(c.file);
    if (c.error != 0) {
      faulty.fail(c.kind, c.nth, c.error, on);
    } else {
      faulty.cut(c.kind, c.nth, c.count, on);
    }
    RunResult run = zutaOver(faulty, "T", "P.PAT");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner);
    EXPECT_TRUE(read("T") == patched_) << "the target differs from a run without faults";
    EXPECT_TRUE(read("P.old") == undo_) << "the undo file differs from a run without faults";
  }
}

// Applying an undo file keeps no original bytes; when the bytes between close writes cannot
// be read, each write goes out on its own, and a failure among those is reported.
TEST_F(IoFaultTest, FailedWriteInTheRunByRunFallback) {
  std::string script = "undo\n@st10\n@hx[01]\n@st20\n@hx[02]\n@st30\n@hx[03]\n@nd\n";
  write("T", original_);
  write("U.old", script);
  FaultFileSystem faulty;
  faulty.fail(Kind::kReadAt, 1, EIO, path("T"));
  faulty.fail(Kind::kWriteAt, 2, EIO);
  RunResult run = zutaOver(faulty, "T", "U.old");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kBanner + "file error: Cannot write '"s + path("T") + "'.\n");
  std::vector<int64_t> writes;
  for (const FaultFileSystem::Call& call : faulty.calls()) {
    if (call.kind == Kind::kWriteAt) writes.push_back(call.offset);
  }
  EXPECT_EQ(writes, (std::vector<int64_t>{10, 20}));
  std::string want = original_;
  want[10] = 1;
  EXPECT_TRUE(read("T") == want);
}

}  // namespace
}  // namespace zuta::testing
