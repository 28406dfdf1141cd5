#include "run/commit_policy.h"

#include <system_error>
#include <utility>

namespace zuta {

CommitPolicy::~CommitPolicy() {
  if (syncing_.joinable()) syncing_.join();
}

FileStatus CommitPolicy::settle() {
  if (!failed_.ok() || !sealed_) return failed_;
  if (syncing_.joinable()) syncing_.join();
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

FileStatus CommitPolicy::commit() {
  if (FileStatus settled = settle(); !settled.ok()) return settled;
  if (undo_ == nullptr) return failed_ = batcher_.flush();
  if (FileStatus written = undo_->writeWaiting(); !written.ok()) {
    batcher_.discardPending();  // their undo entries are not on disk
    return failed_ = written;
  }
  batcher_.seal();
  sealed_ = true;
  // The name is made durable after the first entries are synced, before any target byte.
  auto sync = [this, sync_name = std::exchange(sync_name_, nullptr)] {
    FileStatus synced = undo_->syncWritten();
    if (synced.ok() && sync_name) synced = sync_name();
    sync_status_ = synced;
  };
  try {
    syncing_ = std::thread(std::move(sync));
  } catch (const std::system_error&) {
    sync();  // no second thread to be had: the sync is waited for here
    return settle();
  }
  return {};
}

FileStatus CommitPolicy::commitLast() {
  if (FileStatus settled = settle(); !settled.ok()) return settled;
  if (store_ != nullptr) store_->stopKeeping();
  if (undo_ == nullptr) return failed_ = batcher_.flush();
  // Nothing is left to parse meanwhile: this sync is waited for at once.
  FileStatus status = undo_->sync();
  if (status.ok() && sync_name_) status = std::exchange(sync_name_, nullptr)();
  if (status.ok()) {
    status = batcher_.flush();
  } else {
    batcher_.discardPending();  // their undo entries are not on disk
  }
  return failed_ = status;
}

}  // namespace zuta
