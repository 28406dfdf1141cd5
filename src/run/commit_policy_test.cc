#include "run/commit_policy.h"

#include <fcntl.h>

#include <cerrno>
#include <random>
#include <string>

#include "fault_file_system.h"
#include "io/file_handle.h"
#include "script/command_interpreter.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::FaultFileSystem;
using ::zuta::testing::hex;
using ::zuta::testing::randomBytes;
using ::zuta::testing::RunTarget;
using ::zuta::testing::TempDirTest;
using Kind = FaultFileSystem::Kind;

class CommitPolicyTest : public TempDirTest {};

// A target and an undo file, with a run's undo writer and interpreter over them.
struct UndoRun {
  UndoRun(FileSystem& fs, const std::string& target, const std::string& undo_path)
      : t(fs, target), undo_file(openUndo(fs, undo_path)), undo(fs, undo_file.fd(), t.reader, "T"),
        interpreter(&t.target) {
    interpreter.attach(&undo);
  }
  static FileHandle openUndo(FileSystem& fs, const std::string& path) {
    IoResult opened;
    return FileHandle::open(fs, path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &opened);
  }

  RunTarget t;
  FileHandle undo_file;
  UndoWriter undo;
  CommandInterpreter interpreter;
};

// Whether the sync runs on a second thread or is waited for where it starts: every
// target write comes after the sync of the undo entries before it and after the one sync
// of the undo file's name, and the writes of all three commits reach the file.
TEST_F(CommitPolicyTest, TargetBytesFollowTheirSyncedEntriesAndName) {
  for (bool second_thread : {true, false}) {
    SCOPED_TRACE(second_thread ? "on a second thread" : "waited for at once");
    std::mt19937 rng(3131);
    const std::string original = randomBytes(rng, 64 * 1024);
    write("T", original);
    FaultFileSystem fs;
    std::string expected = original;
    {
      UndoRun run(fs, path("T"), path("U"));
      ASSERT_TRUE(run.undo_file.isOpen());
      CommitPolicy commits(
          run.t.batcher, &run.undo, &run.t.store,
          [&] {
            IoResult synced = fs.syncFolder(path("U"));
            return synced.ok() ? FileStatus() : FileStatus::writeFailed(FileStatus::File::kUndo, synced.error);
          },
          second_thread);
      for (int commit = 0; commit < 3; ++commit) {
        // Each commit writes over part of the one before.
        int64_t at = commit * 10000;
        const std::string bytes = randomBytes(rng, 20000);
        ASSERT_EQ(run.interpreter.handle("st" + std::to_string(at)).kind, HandleResult::kContinue);
        for (std::size_t i = 0; i < bytes.size(); i += 2000) {
          ASSERT_EQ(run.interpreter.handle("hx[" + hex(bytes.substr(i, 2000)) + "]").kind, HandleResult::kContinue);
        }
        expected.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
        ASSERT_TRUE(commit < 2 ? commits.commit().ok() : commits.commitLast().ok());
      }
    }
    int entries_synced = 0;
    int names_synced = 0;
    int target_writes = 0;
    for (const FaultFileSystem::Call& call : fs.calls()) {
      if (call.kind == Kind::kFdatasync) ++entries_synced;
      if (call.kind == Kind::kSyncFolder) ++names_synced;
      if (call.kind == Kind::kPwrite && call.path == path("T")) {
        ++target_writes;
        EXPECT_EQ(names_synced, 1) << "a target write before the name was synced";
        // Each commit's bytes go out in one write at its start, after its own sync.
        EXPECT_GE(entries_synced, call.offset / 10000 + 1) << "a write at " << call.offset << " before its sync";
      }
    }
    EXPECT_EQ(entries_synced, 3);
    EXPECT_GT(target_writes, 0);
    EXPECT_TRUE(read("T") == expected);
    // The entries hold the bytes from before the run, the ones written twice too.
    write("U.old", read("U"));
    zutaOver(fs_, "T", "U.old");
    EXPECT_TRUE(read("T") == original) << "the undo file does not restore the target";
  }
}

// Consecutive one-byte writes make one run of few bytes, but each waits as an undo entry
// of its own: their number makes a commit due, so that memory stays flat.
TEST_F(CommitPolicyTest, ConsecutiveByteCommandsCommitByTheirNumber) {
  write("T", std::string(1000, 'a'));
  UndoRun run(fs_, path("T"), path("U"));
  ASSERT_TRUE(run.undo_file.isOpen());
  CommitPolicy commits(run.t.batcher, &run.undo, &run.t.store);
  ASSERT_EQ(run.interpreter.handle("st0").kind, HandleResult::kContinue);
  for (std::size_t n = 1; n < CommitPolicy::kCommitEntries; ++n) {
    run.interpreter.handle("65");
    ASSERT_FALSE(commits.due()) << "after " << n << " byte commands";
  }
  run.interpreter.handle("65");
  EXPECT_TRUE(commits.due());
}

}  // namespace
}  // namespace zuta
