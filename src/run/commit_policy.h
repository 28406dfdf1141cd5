// When a run's pending work is written out, and in which order: the undo entries, synced
// to disk, before the target bytes they cover. The one place that knows that order.
//
// A commit writes its undo entries out and syncs them on a second thread, while the run
// goes on reading commands; the commit's target bytes wait, set aside in the write
// batcher, until the next commit or settle() has seen the sync end. So the disk syncs one
// commit while the next is parsed, and every target byte still follows its synced entry.
#ifndef ZUTA_RUN_COMMIT_POLICY_H_
#define ZUTA_RUN_COMMIT_POLICY_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

#include "io/file_status.h"
#include "run/pre_run_store.h"
#include "run/undo_writer.h"
#include "run/write_batcher.h"
#include "script/script_format.h"

namespace zuta {

class CommitPolicy {
 public:
  // Pending target bytes beyond this are written out after the command, and so are
  // pending target bytes in more separate runs than kCommitRuns (each run costs memory of
  // its own, so scattered one-byte writes commit by their number). Each commit costs one
  // sync of the undo file.
  static constexpr std::size_t kCommitBytes = 4 << 20;
  static constexpr std::size_t kCommitRuns = 1 << 17;
  // Waiting undo entries beyond this make a commit due too: the prior bytes of a commit's
  // entries are read in one pass, when they are synced.
  static constexpr std::size_t kCommitUndoBytes = 8 << 20;
  static_assert(kCommitUndoBytes < UndoWriter::kWriteOutBytes);
  // And so do more waiting entries than this: each costs memory of its own besides its
  // text, so that consecutive one-byte writes commit by their number.
  static constexpr std::size_t kCommitEntries = 1 << 17;

  // Makes the undo file's name durable on disk (and an earlier undo file's new name).
  using SyncName = std::function<FileStatus()>;

  // Borrows batcher, and undo and store, which are null when no undo file is written.
  // sync_name, when given, runs once, after the first commit's entries are synced and
  // before its target bytes are written: syncing the entries first leaves the folder's
  // sync little to do on a file system that journals its names. second_thread false:
  // each sync is waited for where it is started, as it is when no thread can be had.
  CommitPolicy(WriteBatcher& batcher, UndoWriter* undo, PreRunStore* store, SyncName sync_name = {},
               bool second_thread = true)
      : batcher_(batcher),
        undo_(undo),
        store_(store),
        sync_name_(std::move(sync_name)),
        second_thread_(second_thread) {
    // A commit is due after the command that reaches a limit; one command writes fewer
    // bytes than its text holds, in one run.
    batcher_.reserve(kCommitBytes + kMaxCommandText, kCommitRuns + 1);
  }
  CommitPolicy(const CommitPolicy&) = delete;
  CommitPolicy& operator=(const CommitPolicy&) = delete;
  // Waits for a sync still running; what it covers is not written.
  ~CommitPolicy();

  // True when a commit is due after the command just carried out.
  bool due() const {
    return batcher_.pendingBytes() >= kCommitBytes || batcher_.pendingRuns() >= kCommitRuns ||
           (undo_ != nullptr && (undo_->pendingBytes() >= kCommitUndoBytes ||
                                 undo_->pendingEntries() >= kCommitEntries || undo_->failed()));
  }

  // Settles the commit before, then writes the undo entries out and starts their sync;
  // the target bytes follow once it has ended. When the entries cannot be written or
  // synced, the bytes they cover are dropped. After a failure this and every later commit
  // return it and write nothing more.
  FileStatus commit();
  // Waits for the sync of the last commit and writes its target bytes, or fails as
  // commit() does. Called before the run reports how its script ended, so that a failed
  // sync is reported as the place the run stopped. What the sync threw on its thread
  // (std::bad_alloc) is thrown here, its bytes unwritten.
  FileStatus settle();
  // Settles, then commits what is left once the script has ended, waiting for it all:
  // nothing is written after it, so nothing it overwrites needs a copy as it was.
  FileStatus commitLast();

 private:
  // commit(), with the sync on a second thread or waited for at once.
  FileStatus startCommit(bool on_second_thread);
  // Syncs the entries written out and, the first time, the name; on the second thread
  // while it runs, so that nothing else touches sync_name_ meanwhile.
  FileStatus syncSealed();

  WriteBatcher& batcher_;
  UndoWriter* undo_;
  PreRunStore* store_;
  SyncName sync_name_;
  bool second_thread_;
  FileStatus failed_;
  bool sealed_ = false;     // a commit's target bytes are set aside, waiting for its sync
  std::thread syncing_;     // that sync, when it runs on a thread of its own
  FileStatus sync_status_;  // what it gave, once joined
  std::exception_ptr sync_exception_;  // or what it threw (memory ran out)
};

}  // namespace zuta

#endif  // ZUTA_RUN_COMMIT_POLICY_H_
