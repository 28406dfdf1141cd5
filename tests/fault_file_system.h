// A file system for tests: every call goes on to the real one and is recorded with its
// data, and any call can be made to fail (the nth call of a kind, with a chosen errno) or
// to move fewer bytes than asked (a short count), as leveldb's fault-injecting Env does.
#ifndef ZUTA_TESTS_FAULT_FILE_SYSTEM_H_
#define ZUTA_TESTS_FAULT_FILE_SYSTEM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "io/file_system.h"

namespace zuta::testing {

class FaultFileSystem final : public FileSystem {
 public:
  enum class Kind {
    kOpen, kClose, kRead, kPread, kWrite, kPwrite, kFdatasync, kSyncFolder,
    kFstat, kStat, kLstat, kRename, kLock, kSize, kOpenTemporary, kSetBlocking,
  };

  // One call as it was made and what it gave.
  struct Call {
    Kind kind = Kind::kOpen;
    std::string path;      // the name given, or the one the descriptor was opened under
    ino_t inode = 0;       // the file the call was about (rename: the one renamed)
    bool created = false;  // open: the call made a new file
    std::string to;        // rename: the new name
    int64_t offset = -1;   // write, pwrite: where the bytes went
    std::string data;      // write, pwrite: the bytes that went there
    IoResult result;
  };

  // The nth call of kind from now (1 is the next) fails with error and does nothing;
  // with a path, the nth such call on that file.
  void fail(Kind kind, int nth, int error, const std::string& path = "") {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    faults_[{kind, path, count(kind, path) + nth}] = {error, 0};
  }
  // The nth call of kind from now throws std::bad_alloc, as an allocation inside it
  // that fails would.
  void throwBadAlloc(Kind kind, int nth, const std::string& path = "") { fail(kind, nth, kThrow, path); }
  // The nth call of kind from now moves at most count bytes (at least one).
  void cut(Kind kind, int nth, std::size_t count, const std::string& path = "") {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    faults_[{kind, path, this->count(kind, path) + nth}] = {0, count};
  }

  const std::vector<Call>& calls() const { return calls_; }
  // The calls of kind so far, on path or, without one, on any file.
  int count(Kind kind, const std::string& path = "") const;

  IoResult open(const std::string& path, int flags, mode_t mode = 0) override;
  void close(int fd) override;
  IoResult setBlocking(int fd) override;
  IoResult read(int fd, void* buffer, std::size_t count) override;
  IoResult pread(int fd, void* buffer, std::size_t count, int64_t offset) override;
  IoResult write(int fd, const void* bytes, std::size_t count) override;
  IoResult pwrite(int fd, const void* bytes, std::size_t count, int64_t offset) override;
  IoResult fdatasync(int fd) override;
  IoResult syncFolder(const std::string& path) override;
  IoResult fstat(int fd, struct stat* st) override;
  IoResult stat(const std::string& path, struct stat* st) override;
  IoResult lstat(const std::string& path, struct stat* st) override;
  IoResult renameNoReplace(const std::string& from, const std::string& to) override;
  IoResult lock(int fd, Lock kind, bool wait) override;
  IoResult size(int fd) override;
  IoResult openTemporary() override;
  void dropCache(int fd, int64_t offset, int64_t length) override;

 private:
  struct Fault {
    int error;
    std::size_t count;
  };
  static constexpr int kThrow = -1;  // an error value that throws instead

  // Starts the record of a call about fd (or, with fd -1, about path); the fault planned
  // for it, if any, is put in fault.
  Call& begin(Kind kind, int fd, const std::string& path, Fault* fault);
  // Cuts count to the planned short count.
  static std::size_t cutCount(const Fault& fault, std::size_t count);

  PosixFileSystem real_;
  std::vector<Call> calls_;
  std::map<std::tuple<Kind, std::string, int>, Fault> faults_;
  std::map<int, std::string> names_;  // open descriptors and their names
  // Calls come from more than one thread (a run syncs its undo file on a second one):
  // each is made and recorded whole under this lock.
  mutable std::recursive_mutex mutex_;
};

}  // namespace zuta::testing

#endif  // ZUTA_TESTS_FAULT_FILE_SYSTEM_H_
