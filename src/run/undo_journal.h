// The sink of a run that writes an undo file, and the one place that keeps its rule:
// every target byte is written only after the undo entry that records what the byte
// overwrites is synced to disk. It owns everything that rule touches: the undo writer, the
// write batcher of the target (nothing else can write the target), the store of original
// bytes and their reader.
//
// A commit writes the waiting undo entries out, with their original bytes read now, and
// syncs them on a second thread while the run goes on reading commands; the commit's
// target bytes wait, set aside, until the next commit or settle() has seen the sync end.
// So the disk syncs one commit while the next is parsed.
#ifndef ZUTA_RUN_UNDO_JOURNAL_H_
#define ZUTA_RUN_UNDO_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <thread>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/original_reader.h"
#include "run/original_store.h"
#include "run/run_sink.h"
#include "run/undo_writer.h"
#include "run/write_batcher.h"

namespace zuta {

class UndoJournal final : public RunSink {
 public:
  // Waiting undo entries beyond this make a commit due: their original bytes are read in
  // one pass, when they are written out.
  static constexpr std::size_t kCommitUndoBytes = 8 << 20;
  // And so do more waiting entries than this: each costs memory of its own besides its
  // text, so that consecutive one-byte writes commit by their number.
  static constexpr std::size_t kCommitEntries = 1 << 17;

  // Makes the undo file's name durable on disk (and an earlier undo file's new name).
  using SyncName = std::function<Status()>;

  // The files of a run, borrowed: the target open for reading and writing, a read-only
  // view of it that held original_size bytes when the run began, and the new undo file.
  struct Files {
    File& target;
    File& read_view;
    int64_t original_size;
    File& undo;
  };

  // The undo file's header names target_name. fs makes the temporary file of original
  // bytes; recover, when given, finds original bytes of blocks already overwritten (see
  // OriginalStore). sync_name runs once, after the first commit's entries are synced and
  // before its target bytes are written: syncing the entries first leaves the folder's
  // sync little to do on a file system that journals its names. second_thread false:
  // each sync is waited for where it is started, as it is when no thread can be had.
  UndoJournal(FileSystem& fs, const Files& files, std::string_view target_name, OriginalStore::Recover recover,
              SyncName sync_name, bool second_thread = true);
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;
  // Waits for a sync still running; what it covers is not written.
  ~UndoJournal() override;

  void startSet(int32_t value) override { writer_.start(value); }
  void skipped(int64_t) override { writer_.skip(); }
  void beforeByte(int64_t position, uint8_t byte) override {
    writer_.byteEntry(position);
    batcher_.write(position, &byte, 1);
  }
  void listBegun(int64_t) override { writer_.listBegin(); }
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    writer_.listBytes(position, count);
    batcher_.write(position, bytes, count);
  }
  void listEnded() override { writer_.listEnd(); }
  void ended() override { writer_.end(); }

  bool due() const override {
    return batcher_.full() || writer_.pendingBytes() >= kCommitUndoBytes || writer_.pendingEntries() >= kCommitEntries;
  }
  // Settles the commit before, then writes the undo entries out and starts their sync;
  // the target bytes follow once it has ended. When the entries cannot be written or
  // synced, the bytes they cover are dropped.
  Status commit() override;
  // Waits for the sync of the last commit and writes its target bytes. What the sync
  // threw on its thread (std::bad_alloc) is thrown here, its bytes unwritten.
  Status settle() override;
  // Settles, then commits what is left, waiting for it all: nothing is written after it,
  // so nothing it overwrites needs keeping as it was.
  Status finish() override;
  bool touched() const override { return batcher_.touched(); }

 private:
  // commit(), with the sync on a second thread or waited for at once.
  Status startCommit(bool on_second_thread);
  // Reads the original bytes the waiting entries need and writes the entries out.
  Status writeEntries();
  // Syncs the entries written out and, the first time, the name; on the second thread
  // while it runs, so that nothing else touches sync_name_ meanwhile.
  Status syncEntries();

  OriginalStore store_;
  OriginalReader reader_;
  UndoWriter writer_;
  WriteBatcher batcher_;
  SyncName sync_name_;
  bool second_thread_;
  Status failed_;
  bool sealed_ = false;  // a commit's target bytes are set aside, waiting for its sync
  std::thread syncing_;  // that sync, when it runs on a thread of its own
  Status sync_status_;   // what it gave, once joined
  std::exception_ptr sync_exception_;  // or what it threw (memory ran out)
};

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_JOURNAL_H_
