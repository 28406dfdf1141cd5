// A file system for tests: every call goes on to another one (the system's own unless
// given) and is recorded with its data, and any call can be made to fail (the nth call of a kind, with a chosen errno) or
// to move fewer bytes than asked (a short count), as leveldb's fault-injecting Env does.
#ifndef ZUTA_TESTS_FAULT_FILE_SYSTEM_H_
#define ZUTA_TESTS_FAULT_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "io/forwarding_file_system.h"

namespace zuta::testing {

class FaultFileSystem final : public ForwardingFileSystem {
 public:
  enum class Kind {
    kOpen, kClose, kRead, kReadAt, kAppend, kWriteAt, kSync, kSyncFolder,
    kInfo, kLookUp, kRename, kLock, kSize, kOpenTemporary, kSetBlocking,
  };

  // One call as it was made and what it gave.
  struct Call {
    Kind kind = Kind::kOpen;
    std::string path;      // the name given, or the one the file was opened under
    uint64_t inode = 0;    // the file the call was about (rename: the one renamed)
    bool created = false;  // open: the call made a new file
    std::string to;        // rename: the new name
    int64_t offset = -1;   // append, write at: where the bytes went
    std::string data;      // append, write at: the bytes that went there
    IoResult result;
  };

  // Every temporary file is recorded under this name.
  static constexpr const char* kTemporary = "(temporary)";

  explicit FaultFileSystem(FileSystem& inner = systemFileSystem()) : ForwardingFileSystem(inner) {}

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

  Status open(const std::string& name, FileRole role, const OpenOptions& options,
              std::unique_ptr<File>* file) override;
  Status openTemporary(std::unique_ptr<File>* file) override;
  Status lookUp(const std::string& name, bool follow_links, FileInfo* info) override;
  Status renameNoReplace(const std::string& from, const std::string& to) override;
  Status syncFolder(const std::string& name) override;

 private:
  class FaultFile;
  struct Fault {
    int error;
    std::size_t count;
  };
  static constexpr int kThrow = -1;  // an error value that throws instead

  // Records a call of kind about path (inode 0: looked up by name) and returns its index
  // in calls_; the fault planned for it, if any, is put in fault.
  std::size_t begin(Kind kind, const std::string& path, uint64_t inode, Fault* fault);
  // A call on a name: planned faults fail it, or it goes on to the inner file system.
  template <typename Do>
  Status onName(Kind kind, Status::Op op, const std::string& path, Do call);
  // A call on an open file.
  template <typename Do>
  IoResult onFile(Kind kind, const FaultFile& file, int64_t offset, Do call);
  // The inode of the file under path, or 0; the lookup is not recorded.
  uint64_t inodeOf(const std::string& path);
  // Cuts count to the planned short count.
  static std::size_t cutCount(const Fault& fault, std::size_t count);

  std::vector<Call> calls_;
  std::map<std::tuple<Kind, std::string, int>, Fault> faults_;
  // Calls come from more than one thread (a run syncs its undo file on a second one):
  // each is made and recorded whole under this lock.
  mutable std::recursive_mutex mutex_;
};

}  // namespace zuta::testing

#endif  // ZUTA_TESTS_FAULT_FILE_SYSTEM_H_
