#include "fault_file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace zuta::testing {

int FaultFileSystem::count(Kind kind, const std::string& path) const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.kind == kind && (path.empty() || c.path == path);
  }));
}

FaultFileSystem::Call& FaultFileSystem::begin(Kind kind, int fd, const std::string& path, Fault* fault) {
  Call call;
  call.kind = kind;
  call.path = fd >= 0 && names_.count(fd) ? names_[fd] : path;
  struct stat st;
  if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(path.c_str(), &st)) == 0) call.inode = st.st_ino;
  calls_.push_back(std::move(call));
  const std::string& on = calls_.back().path;
  auto planned = faults_.find({kind, "", count(kind)});
  if (planned == faults_.end() && !on.empty()) planned = faults_.find({kind, on, count(kind, on)});
  *fault = planned == faults_.end() ? Fault{0, 0} : planned->second;
  if (planned != faults_.end()) calls_.back().result = IoResult::failed(fault->error);
  if (fault->error == kThrow) throw std::bad_alloc();
  return calls_.back();
}

std::size_t FaultFileSystem::cutCount(const Fault& fault, std::size_t count) {
  return fault.count == 0 ? count : std::min(count, std::max<std::size_t>(fault.count, 1));
}

IoResult FaultFileSystem::open(const std::string& path, int flags, mode_t mode) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  struct stat st;
  bool existed = ::lstat(path.c_str(), &st) == 0;
  Call& call = begin(Kind::kOpen, -1, path, &fault);
  if (fault.error != 0) return call.result;
  call.result = real_.open(path, flags, mode);
  if (call.result.ok()) {
    int fd = static_cast<int>(call.result.value);
    names_[fd] = path;
    if (::fstat(fd, &st) == 0) call.inode = st.st_ino;
    call.created = !existed;
  }
  return call.result;
}

void FaultFileSystem::close(int fd) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  begin(Kind::kClose, fd, "", &fault);
  names_.erase(fd);
  real_.close(fd);
}

IoResult FaultFileSystem::read(int fd, void* buffer, std::size_t count) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kRead, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.read(fd, buffer, cutCount(fault, count));
}

IoResult FaultFileSystem::pread(int fd, void* buffer, std::size_t count, int64_t offset) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kPread, fd, "", &fault);
  call.offset = offset;
  if (fault.error != 0) return call.result;
  return call.result = real_.pread(fd, buffer, cutCount(fault, count), offset);
}

IoResult FaultFileSystem::write(int fd, const void* bytes, std::size_t count) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kWrite, fd, "", &fault);
  call.offset = ::lseek(fd, 0, SEEK_CUR);
  if (fault.error != 0) return call.result;
  call.result = real_.write(fd, bytes, cutCount(fault, count));
  if (call.result.ok()) call.data.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(call.result.value));
  return call.result;
}

IoResult FaultFileSystem::pwrite(int fd, const void* bytes, std::size_t count, int64_t offset) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kPwrite, fd, "", &fault);
  call.offset = offset;
  if (fault.error != 0) return call.result;
  call.result = real_.pwrite(fd, bytes, cutCount(fault, count), offset);
  if (call.result.ok()) call.data.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(call.result.value));
  return call.result;
}

IoResult FaultFileSystem::setBlocking(int fd) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kSetBlocking, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.setBlocking(fd);
}

IoResult FaultFileSystem::fdatasync(int fd) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kFdatasync, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.fdatasync(fd);
}

IoResult FaultFileSystem::syncFolder(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kSyncFolder, -1, path, &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.syncFolder(path);
}

IoResult FaultFileSystem::fstat(int fd, struct stat* st) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kFstat, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.fstat(fd, st);
}

IoResult FaultFileSystem::stat(const std::string& path, struct stat* st) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kStat, -1, path, &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.stat(path, st);
}

IoResult FaultFileSystem::lstat(const std::string& path, struct stat* st) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kLstat, -1, path, &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.lstat(path, st);
}

IoResult FaultFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kRename, -1, from, &fault);
  call.to = to;
  if (fault.error != 0) return call.result;
  return call.result = real_.renameNoReplace(from, to);
}

IoResult FaultFileSystem::lock(int fd, Lock kind, bool wait) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kLock, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.lock(fd, kind, wait);
}

IoResult FaultFileSystem::size(int fd) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kSize, fd, "", &fault);
  if (fault.error != 0) return call.result;
  return call.result = real_.size(fd);
}

IoResult FaultFileSystem::openTemporary() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  Fault fault;
  Call& call = begin(Kind::kOpenTemporary, -1, "", &fault);
  if (fault.error != 0) return call.result;
  call.result = real_.openTemporary();
  if (call.result.ok()) names_[static_cast<int>(call.result.value)] = "(temporary)";
  return call.result;
}

void FaultFileSystem::dropCache(int fd, int64_t offset, int64_t length) { real_.dropCache(fd, offset, length); }

}  // namespace zuta::testing
