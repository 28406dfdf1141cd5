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
#include "script/ips_patch.h"
#include "script/ips_test_util.h"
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

// Hands everything on to a journal and, before each commit, lets the commit before it
// write its target bytes and keeps what the undo file and the target hold then: what a
// crash at that moment leaves, the bytes of every commit but this one written.
class CrashPoints final : public RunSink {
 public:
  CrashPoints(UndoJournal& journal, MemoryTarget& t) : journal_(journal), t_(t) {}

  void startSet(int32_t value) override { journal_.startSet(value); }
  void skipped(int64_t position) override { journal_.skipped(position); }
  void beforeByte(int64_t position, uint8_t byte) override { journal_.beforeByte(position, byte); }
  void listBegun(int64_t position) override { journal_.listBegun(position); }
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    journal_.beforeListBytes(position, bytes, count);
  }
  void listEnded() override { journal_.listEnded(); }
  void ended() override { journal_.ended(); }
  bool due() const override { return journal_.due(); }
  Status commit() override {
    EXPECT_TRUE(journal_.settle().ok());
    states.push_back({t_.fs.bytes("U"), t_.bytes()});
    return journal_.commit();
  }
  Status settle() override { return journal_.settle(); }
  Status finish() override { return journal_.finish(); }
  bool touched() const override { return journal_.touched(); }

  struct State {
    std::string undo, target;
  };
  std::vector<State> states;

 private:
  UndoJournal& journal_;
  MemoryTarget& t_;
};

// An IPS record's bytes come in pieces, with commits between them: an undo file cut at any
// commit, applied to the target as that moment left it, gives the original back, though
// the commit fell inside a record.
TEST(UndoJournalTest, AnUndoFileCutInsideAnIpsRecordRestoresTheTarget) {
  std::mt19937 rng(4242);
  const std::string original = randomBytes(rng, 13 << 20);
  std::string patch(kIpsHeader);
  for (int64_t at = 0; at + kIpsMaxRecordBytes <= static_cast<int64_t>(original.size()); at += kIpsMaxRecordBytes) {
    patch += testing::literalRecord(at, randomBytes(rng, kIpsMaxRecordBytes));
  }
  patch += kIpsEnd;
  JournalRun run(original, /*second_thread=*/false);
  CrashPoints sink(*run.journal, run.t);
  IpsReader reader(patch);
  ASSERT_EQ(applyIps(reader, sink).outcome.kind, ScriptOutcome::kEnded);
  // The first commit comes before any target byte is written; the later ones come after
  // the one before them has written its bytes.
  ASSERT_GE(sink.states.size(), 2u) << "too few commits fell inside the patch";
  for (std::size_t i = 1; i < sink.states.size(); ++i) {
    SCOPED_TRACE("cut before commit " + std::to_string(i + 1));
    const CrashPoints::State& state = sink.states[i];
    EXPECT_FALSE(state.target == original) << "no target byte was written yet";
    // Applied as zuta applies an undo file left by a crash: no end entry, so it ends
    // early, after every entry it holds.
    MemoryTarget cut(state.target);
    cut.fs.put("U", state.undo);
    std::unique_ptr<File> target, undo;
    ASSERT_TRUE(cut.fs.open(MemoryTarget::kName, FileRole::kTarget, {OpenOptions::Access::kReadWrite}, &target).ok());
    ASSERT_TRUE(cut.fs.open("U", FileRole::kUndo, OpenOptions::reading(), &undo).ok());
    DirectSink direct(*target, static_cast<int64_t>(state.target.size()));
    EXPECT_EQ(applyScript(*undo, /*undo_file=*/true, direct).outcome.kind, ScriptOutcome::kPrematureEnd);
    EXPECT_TRUE(cut.bytes().substr(0, original.size()) == original) << "a byte written is not put back";
  }
}

}  // namespace
}  // namespace zuta
