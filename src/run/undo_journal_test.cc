#include "run/undo_journal.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "fault_file_system.h"
#include "run/direct_sink.h"
#include "run/script_runner.h"
#include "script/command_interpreter.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::FaultFileSystem;
using ::zuta::testing::hex;
using ::zuta::testing::MemoryTarget;
using ::zuta::testing::randomBytes;
using Kind = FaultFileSystem::Kind;

// A target in memory with a new undo file "U" and a journal over them, opened through a
// file system that records every call and fails those it is told to; commands go to the
// journal through an interpreter.
struct JournalRun {
  explicit JournalRun(const std::string& content, bool second_thread = true, bool sync_name = true) : t(content), fs(t.fs) {
    OpenOptions creating;
    creating.access = OpenOptions::Access::kWrite;
    creating.create = OpenOptions::Create::kNew;
    EXPECT_TRUE(fs.open(MemoryTarget::kName, FileRole::kTarget, {OpenOptions::Access::kReadWrite}, &target).ok());
    EXPECT_TRUE(fs.open(MemoryTarget::kName, FileRole::kTarget, OpenOptions::reading(), &read_view).ok());
    EXPECT_TRUE(fs.open("U", FileRole::kUndo, creating, &undo).ok());
    UndoJournal::SyncName name;
    if (sync_name) name = [this] { return fs.syncFolder("U"); };
    journal.emplace(fs, UndoJournal::Files{*target, *read_view, t.original_size, *undo}, "T", OriginalStore::Recover(),
                    std::move(name), second_thread);
    interpreter.emplace(*journal);
  }

  HandleResult command(const std::string& text) { return interpreter->handle(text); }

  MemoryTarget t;
  FaultFileSystem fs;
  std::unique_ptr<File> target, read_view, undo;
  std::optional<UndoJournal> journal;
  std::optional<CommandInterpreter> interpreter;
};

// Applies the undo file the run wrote to its target, as zuta applies an undo file.
std::string undone(MemoryTarget& t) {
  std::unique_ptr<File> target, undo;
  EXPECT_TRUE(t.fs.open(MemoryTarget::kName, FileRole::kTarget, {OpenOptions::Access::kReadWrite}, &target).ok());
  EXPECT_TRUE(t.fs.open("U", FileRole::kUndo, OpenOptions::reading(), &undo).ok());
  DirectSink sink(*target, static_cast<int64_t>(t.bytes().size()));
  EXPECT_EQ(applyScript(*undo, /*undo_file=*/true, sink).outcome.kind, ScriptOutcome::kEnded);
  return t.bytes();
}

// Whether the sync runs on a second thread or is waited for where it starts: every
// target write comes after the sync of the undo entries before it and after the one sync
// of the undo file's name, and the writes of all three commits reach the file.
TEST(UndoJournalTest, TargetBytesFollowTheirSyncedEntriesAndName) {
  for (bool second_thread : {true, false}) {
    SCOPED_TRACE(second_thread ? "on a second thread" : "waited for at once");
    std::mt19937 rng(3131);
    const std::string original = randomBytes(rng, 64 * 1024);
    std::string expected = original;
    JournalRun run(original, second_thread);
    for (int commit = 0; commit < 3; ++commit) {
      // Each commit writes over part of the one before.
      int64_t at = commit * 10000;
      const std::string bytes = randomBytes(rng, 20000);
      ASSERT_EQ(run.command("st" + std::to_string(at)).kind, HandleResult::kContinue);
      for (std::size_t i = 0; i < bytes.size(); i += 2000) {
        ASSERT_EQ(run.command("hx[" + hex(bytes.substr(i, 2000)) + "]").kind, HandleResult::kContinue);
      }
      expected.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
      if (commit == 2) {
        ASSERT_EQ(run.command("nd").kind, HandleResult::kEnd);
      }
      ASSERT_TRUE(commit < 2 ? run.journal->commit().ok() : run.journal->finish().ok());
    }
    int entries_synced = 0;
    int names_synced = 0;
    int target_writes = 0;
    for (const FaultFileSystem::Call& call : run.fs.calls()) {
      if (call.kind == Kind::kSync) ++entries_synced;
      if (call.kind == Kind::kSyncFolder) ++names_synced;
      if (call.kind == Kind::kWriteAt && call.path == MemoryTarget::kName) {
        ++target_writes;
        EXPECT_EQ(names_synced, 1) << "a target write before the name was synced";
        // Each commit's bytes go out in one write at its start, after its own sync.
        EXPECT_GE(entries_synced, call.offset / 10000 + 1) << "a write at " << call.offset << " before its sync";
      }
    }
    EXPECT_EQ(entries_synced, 3);
    EXPECT_GT(target_writes, 0);
    EXPECT_TRUE(run.t.bytes() == expected);
    // The entries hold the bytes from before the run, the ones written twice too.
    EXPECT_TRUE(undone(run.t) == original) << "the undo file does not restore the target";
  }
}

// Entries that cannot be written or synced, or a name that cannot be synced: the bytes
// they cover never reach the target, and every later commit fails the same way.
TEST(UndoJournalTest, FailedEntriesOrNameKeepTheirBytesFromTheTarget) {
  struct Case {
    const char* name;
    Kind kind;
    int error;
    Status::Op op;
  } cases[] = {
      {"entries not written", Kind::kAppend, ENOSPC, Status::Op::kWrite},
      {"entries not synced", Kind::kSync, EIO, Status::Op::kSync},
      {"name not synced", Kind::kSyncFolder, EIO, Status::Op::kSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalRun run("abcdef");
    run.fs.fail(c.kind, 1, c.error);
    run.command("st1");
    run.command("hx[5859]");
    ASSERT_TRUE(run.journal->commit().ok() || c.kind == Kind::kAppend);
    Status failed = run.journal->settle();
    EXPECT_EQ(failed.op(), c.op);
    EXPECT_EQ(failed.error(), c.error);
    run.command("st0");
    run.command("90");
    EXPECT_EQ(run.journal->finish().error(), c.error);
    EXPECT_EQ(run.t.bytes(), "abcdef");
    EXPECT_FALSE(run.journal->touched());
  }
}

// Consecutive one-byte writes make one run of few bytes, but each waits as an undo entry
// of its own: their number makes a commit due, so that memory stays flat.
TEST(UndoJournalTest, ConsecutiveByteCommandsCommitByTheirNumber) {
  JournalRun run(std::string(1000, 'a'));
  ASSERT_EQ(run.command("st0").kind, HandleResult::kContinue);
  for (std::size_t n = 1; n < UndoJournal::kCommitEntries; ++n) {
    run.command("65");
    ASSERT_FALSE(run.journal->due()) << "after " << n << " byte commands";
  }
  run.command("65");
  EXPECT_TRUE(run.journal->due());
}

}  // namespace
}  // namespace zuta
