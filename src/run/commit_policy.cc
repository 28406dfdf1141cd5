#include "run/commit_policy.h"

#include <exception>
#include <utility>

namespace zuta {

CommitPolicy::~CommitPolicy() {
  if (syncing_.joinable()) syncing_.join();
}

FileStatus CommitPolicy::settle() {
  if (!failed_.ok() || !sealed_) return failed_;
  if (syncing_.joinable()) syncing_.join();
  // Memory that ran out on the second thread runs out here, where the run can say so.
  if (sync_exception_) std::rethrow_exception(std::exchange(sync_exception_, nullptr));
  sealed_ = false;
  FileStatus status = sync_status_;
  if (status.ok()) {
    status = batcher_.flushSealed();
  } else {
    batcher_.discardPending();  // their undo entries are not on disk
  }
  failed_ = status;
  return status;
}

FileStatus CommitPolicy::commit() { return startCommit(second_thread_); }

FileStatus CommitPolicy::startCommit(bool on_second_thread) {
  if (FileStatus settled = settle(); !settled.ok()) return settled;
  if (undo_ == nullptr) return failed_ = batcher_.flush();
  if (FileStatus written = undo_->writeWaiting(); !written.ok()) {
    batcher_.discardPending();  // their undo entries are not on disk
    return failed_ = written;
  }
  batcher_.seal();
  sealed_ = true;
  if (on_second_thread) {
    try {
      syncing_ = std::thread([this] {
        try {
          sync_status_ = syncSealed();
        } catch (...) {
          sync_exception_ = std::current_exception();
        }
      });
      return {};
    } catch (const std::exception&) {
      // No thread to be had: the sync is waited for here.
    }
  }
  sync_status_ = syncSealed();
  return {};
}

FileStatus CommitPolicy::syncSealed() {
  FileStatus synced = undo_->syncWritten();
  // The name is made durable after the first entries are synced, before any target byte.
  if (synced.ok() && sync_name_) synced = std::exchange(sync_name_, nullptr)();
  return synced;
}

FileStatus CommitPolicy::commitLast() {
  if (FileStatus settled = settle(); !settled.ok()) return settled;
  if (store_ != nullptr) store_->stopKeeping();
  // Nothing is left to parse meanwhile: this sync is waited for at once.
  if (FileStatus started = startCommit(/*on_second_thread=*/false); !started.ok()) return started;
  return settle();
}

}  // namespace zuta
