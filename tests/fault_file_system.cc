/*
 * Wraps another file system so that each call is logged in calls_ and then carried out, failed or
 * shortened as planned in faults_. Calls on names go through onName and calls on open files
 * through onFile; both take the lock, let begin log the call and find its fault, then run the real
 * call and store its result. An opened file is handed out as a FaultFile, which reports back to
 * the same log. It holds a reference to its FaultFileSystem and uses it even on destruction, so
 * the file system must outlive its files.
 */
#include "fault_file_system.h"

#include <algorithm>
#include <new>

namespace zuta::testing {
namespace {

IoResult resultOf(const Status& status) { return status.ok() ? IoResult{} : IoResult::failed(status.error()); }

}  // namespace

// Every call on the file is recorded, and may fail as planned, before it goes on.
class FaultFileSystem::FaultFile final : public ForwardingFile {
 public:
  // The parameter has been moved from by now and hides the method of the same name, hence
  // this->inner(). Asking the inner file directly keeps this query out of the log and the counts.
  FaultFile(FaultFileSystem& fs, std::unique_ptr<File> inner, std::string path)
      : ForwardingFile(std::move(inner)), fs_(fs), path_(std::move(path)) {
    FileInfo info;
    if (this->inner().info(&info).ok()) inode_ = info.id.index;
  }
  // A destructor can't return an error, so a planned close error shows only in the log.
  ~FaultFile() override {
    Fault fault;
    std::lock_guard<std::recursive_mutex> hold(fs_.mutex_);
    fs_.begin(Kind::kClose, path_, inode_, &fault);
  }

  IoResult read(void* buffer, std::size_t count) override {
    return fs_.onFile(Kind::kRead, *this, -1, [&](const Fault& f) { return inner().read(buffer, cutCount(f, count)); });
  }
  IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
    return fs_.onFile(Kind::kReadAt, *this, offset,
                      [&](const Fault& f) { return inner().readAt(buffer, cutCount(f, count), offset); });
  }
  IoResult append(const void* bytes, std::size_t count) override {
    // The offset moves by what was really written: if 10 bytes are asked and the plan cuts them to
    // 3, the log holds 3 bytes at offset 0 and the next append is logged at 3.
    IoResult written = fs_.onFile(Kind::kAppend, *this, appended_, [&](const Fault& f) {
      IoResult n = inner().append(bytes, cutCount(f, count));
      // The lock is held since begin, so the last entry is still this call.
      if (n.ok()) fs_.calls_.back().data.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(n.value));
      return n;
    });
    if (written.ok()) appended_ += written.value;
    return written;
  }
  IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
    return fs_.onFile(Kind::kWriteAt, *this, offset, [&](const Fault& f) {
      IoResult n = inner().writeAt(bytes, cutCount(f, count), offset);
      if (n.ok()) fs_.calls_.back().data.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(n.value));
      return n;
    });
  }
  IoResult sync() override {
    return fs_.onFile(Kind::kSync, *this, -1, [&](const Fault&) { return inner().sync(); });
  }
  IoResult size() override {
    return fs_.onFile(Kind::kSize, *this, -1, [&](const Fault&) { return inner().size(); });
  }
  IoResult info(FileInfo* info) override {
    return fs_.onFile(Kind::kInfo, *this, -1, [&](const Fault&) { return inner().info(info); });
  }
  IoResult lock(LockKind kind, bool wait) override {
    return fs_.onFile(Kind::kLock, *this, -1, [&](const Fault&) { return inner().lock(kind, wait); });
  }
  IoResult setBlocking() override {
    return fs_.onFile(Kind::kSetBlocking, *this, -1, [&](const Fault&) { return inner().setBlocking(); });
  }

  const std::string& path() const { return path_; }
  uint64_t inode() const { return inode_; }

 private:
  FaultFileSystem& fs_;
  std::string path_;
  uint64_t inode_ = 0;
  int64_t appended_ = 0;  // where the next append goes: the file was opened at its start
};

uint64_t FaultFileSystem::inodeOf(const std::string& path) {
  FileInfo info;
  // Links are not followed, so a link gives its own inode, even a dangling one.
  return inner().lookUp(path, /*follow_links=*/false, &info).ok() ? info.id.index : 0;
}

int FaultFileSystem::count(Kind kind, const std::string& path) const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.kind == kind && (path.empty() || c.path == path);
  }));
}

// The call is logged before it is counted, so its number includes itself: after two reads,
// fail(kRead, 1, ...) plans number 3, and the next read counts as 3. A plan for any file wins over
// one for this path.
std::size_t FaultFileSystem::begin(Kind kind, const std::string& path, uint64_t inode, Fault* fault) {
  Call call;
  call.kind = kind;
  call.path = path;
  call.inode = inode != 0 ? inode : inodeOf(path);
  calls_.push_back(std::move(call));
  auto planned = faults_.find({kind, "", count(kind)});
  if (planned == faults_.end() && !path.empty()) planned = faults_.find({kind, path, count(kind, path)});
  *fault = planned == faults_.end() ? Fault{0, 0} : planned->second;
  // Set before the throw, so a call that throws is logged as failed too. For a short count the
  // error is 0 and the caller replaces this result.
  if (planned != faults_.end()) calls_.back().result = IoResult::failed(fault->error);
  if (fault->error == kThrow) throw std::bad_alloc();
  return calls_.size() - 1;
}

std::size_t FaultFileSystem::cutCount(const Fault& fault, std::size_t count) {
  // A planned 0 means no cut. With 10 bytes asked, a plan of 4 gives 4 and a plan of 20 gives 10.
  return fault.count == 0 ? count : std::min(count, std::max<std::size_t>(fault.count, 1));
}

template <typename Do>
Status FaultFileSystem::onName(Kind kind, Status::Op op, const std::string& path, Do call) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  // An index, unlike a reference, stays valid if calls_ grows.
  std::size_t at = begin(kind, path, 0, &fault);
  if (fault.error != 0) return Status::failed(op, path, FileRole::kOther, fault.error);
  Status status = call();
  calls_[at].result = resultOf(status);
  return status;
}

template <typename Do>
IoResult FaultFileSystem::onFile(Kind kind, const FaultFile& file, int64_t offset, Do call) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  std::size_t at = begin(kind, file.path(), file.inode(), &fault);
  // Stored ahead of the fault check, so a failed write still shows where it was aimed.
  calls_[at].offset = offset;
  if (fault.error != 0) return calls_[at].result;
  IoResult result = call(fault);
  calls_[at].result = result;
  return result;
}

Status FaultFileSystem::open(const std::string& name, FileRole role, const OpenOptions& options,
                             std::unique_ptr<File>* file) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // Must come before the open, after which a new file would be found as well.
  bool existed = inodeOf(name) != 0;
  Fault fault;
  std::size_t at = begin(Kind::kOpen, name, 0, &fault);
  if (fault.error != 0) return Status::failed(Status::Op::kOpen, name, role, fault.error);
  Status opened = inner().open(name, role, options, file);
  calls_[at].result = resultOf(opened);
  if (opened.ok()) {
    auto wrapped = std::make_unique<FaultFile>(*this, std::move(*file), name);
    // begin looked the name up before the open, which gives 0 for a new file and the link's own
    // inode for a link; the open file's inode replaces it.
    calls_[at].inode = wrapped->inode();
    calls_[at].created = !existed;
    *file = std::move(wrapped);
  }
  return opened;
}

Status FaultFileSystem::openTemporary(std::unique_ptr<File>* file) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  // The open is logged with an empty path, so only a plan without a path can match it; later calls
  // on the file carry kTemporary.
  std::size_t at = begin(Kind::kOpenTemporary, "", 0, &fault);
  if (fault.error != 0) return Status::failed(Status::Op::kOpen, "", FileRole::kTemporary, fault.error);
  Status opened = inner().openTemporary(file);
  calls_[at].result = resultOf(opened);
  if (opened.ok()) *file = std::make_unique<FaultFile>(*this, std::move(*file), kTemporary);
  return opened;
}

Status FaultFileSystem::lookUp(const std::string& name, bool follow_links, FileInfo* info) {
  return onName(Kind::kLookUp, Status::Op::kRead, name, [&] { return inner().lookUp(name, follow_links, info); });
}

Status FaultFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return onName(Kind::kRename, Status::Op::kRename, from, [&] {
    // Runs only if the rename goes ahead: one that fails by plan leaves the new name empty in the
    // log.
    calls_.back().to = to;
    return inner().renameNoReplace(from, to);
  });
}

Status FaultFileSystem::syncFolder(const std::string& name) {
  return onName(Kind::kSyncFolder, Status::Op::kSync, name, [&] { return inner().syncFolder(name); });
}

}  // namespace zuta::testing
