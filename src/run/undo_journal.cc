#include "run/undo_journal.h"

#include <exception>
#include <utility>

namespace zuta {

UndoJournal::UndoJournal(FileSystem& fs, const Files& files, std::string_view target_name,
                         OriginalStore::Recover recover, SyncName sync_name, bool second_thread)
    : store_(fs, files.read_view, files.original_size, std::move(recover)),
      reader_(files.read_view, files.original_size, store_),
      writer_(files.undo, files.original_size, target_name),
      batcher_(files.target, files.original_size),
      sync_name_(std::move(sync_name)),
      second_thread_(second_thread) {
  batcher_.reserveUntilFull();
}

UndoJournal::~UndoJournal() {
  if (syncing_.joinable()) syncing_.join();
}

Status UndoJournal::commit() { return startCommit(second_thread_); }

// The write-ahead order, step by step: (1) the undo entries are written out, (2) their
// sync is started, (3) settle() waits for it, (4) then the target bytes they cover are
// written.
Status UndoJournal::startCommit(bool on_second_thread) {
  if (Status settled = settle(); !settled.ok()) return settled;
  if (Status written = writeEntries(); !written.ok()) {
    batcher_.discardPending();  // their undo entries are not on disk
    return failed_ = written;
  }
  batcher_.seal();
  sealed_ = true;
  if (on_second_thread) {
    try {
      syncing_ = std::thread([this] {
        try {
          sync_status_ = syncEntries();
        } catch (...) {
          sync_exception_ = std::current_exception();
        }
      });
      return {};
    } catch (const std::exception&) {
      // No thread to be had: the sync is waited for here.
    }
  }
  sync_status_ = syncEntries();
  return {};
}

Status UndoJournal::settle() {
  if (!failed_.ok() || !sealed_) return failed_;
  if (syncing_.joinable()) syncing_.join();
  // Memory that ran out on the second thread runs out here, where the run can say so.
  if (sync_exception_) std::rethrow_exception(std::exchange(sync_exception_, nullptr));
  sealed_ = false;
  Status status = sync_status_;
  if (status.ok()) {
    // Each stretch the bytes overwrite is kept as it was first, where a later commit may
    // need its original bytes.
    status = batcher_.flushSealed([this](int64_t begin, int64_t end) { return store_.keepRange(begin, end); });
  } else {
    batcher_.discardPending();  // their undo entries are not on disk
  }
  failed_ = status;
  return status;
}

Status UndoJournal::finish() {
  if (Status settled = settle(); !settled.ok()) return settled;
  store_.stopKeeping();
  // Nothing is left to parse meanwhile: this sync is waited for at once.
  if (Status started = startCommit(/*on_second_thread=*/false); !started.ok()) return started;
  return settle();
}

Status UndoJournal::writeEntries() {
  // A byte that could not be read would make a wrong entry: none is written then.
  if (Status read = readOriginals(reader_, store_, writer_.wanted()); !read.ok()) return read;
  return writer_.writeOut();
}

Status UndoJournal::syncEntries() {
  Status synced = writer_.sync();
  // The name is made durable after the first entries are synced, before any target byte.
  if (synced.ok() && sync_name_) synced = std::exchange(sync_name_, nullptr)();
  return synced;
}

}  // namespace zuta
