#include "run/commit_policy.h"

namespace zuta {

FileStatus CommitPolicy::commit() {
  if (!failed_.ok()) return failed_;
  FileStatus status;
  if (undo_ != nullptr) status = undo_->sync();
  if (status.ok() && sync_name_) {
    status = sync_name_();
    sync_name_ = nullptr;
  }
  if (status.ok()) {
    status = batcher_.flush();
  } else {
    batcher_.discardPending();  // their undo entries are not on disk
  }
  failed_ = status;
  return status;
}

FileStatus CommitPolicy::commitLast() {
  if (store_ != nullptr) store_->stopKeeping();
  return commit();
}

}  // namespace zuta
