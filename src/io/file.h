// An open file that carries its name and role, so that every failure on it can say which
// file it was. Each virtual call is one call of the system, with its result and error
// number as a value: counts may be short and EINTR comes back as it is. The functions
// below the class do the retrying and give a Status.
//
// One File is used by one thread at a time; two Files may be used from two threads at
// once. Destroying it closes it.
#ifndef ZUTA_IO_FILE_H_
#define ZUTA_IO_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "io/status.h"

namespace zuta {

// What one call gave: a count or a size in value, or the errno in error.
struct IoResult {
  int64_t value = 0;
  int error = 0;

  bool ok() const { return error == 0; }
  static IoResult failed(int error) { return {-1, error}; }
};

// Tells one file from another, under whatever names: device and inode, or volume serial
// number and file index.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;

  bool operator==(const FileId&) const = default;
};

enum class FileType { kRegular, kFolder, kLink, kDevice, kFifo, kOther };

// What a file is; size is meaningful for a regular file only.
struct FileInfo {
  FileId id;
  FileType type = FileType::kOther;
  int64_t size = 0;
  uint32_t permissions = 0;  // the read, write and execute bits of owner, group, others
};

enum class LockKind { kShared, kExclusive };

class File {
 public:
  File(std::string name, FileRole role) : name_(std::move(name)), role_(role) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  const std::string& name() const { return name_; }
  FileRole role() const { return role_; }
  // A failed Status of op on this file.
  Status failure(Status::Op op, int error) const { return Status::failed(op, name_, role_, error); }

  // Reads at the file's own offset and moves it on; for files that cannot be positioned.
  virtual IoResult read(void* buffer, std::size_t count) = 0;
  virtual IoResult readAt(void* buffer, std::size_t count, int64_t offset) = 0;
  // Writes at the file's own offset and moves it on.
  virtual IoResult append(const void* bytes, std::size_t count) = 0;
  virtual IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) = 0;
  // Makes the file's bytes and length durable (not necessarily its times).
  virtual IoResult sync() = 0;
  // The end offset of the file (also of a block device).
  virtual IoResult size() = 0;
  virtual IoResult info(FileInfo* info) = 0;
  // Without wait it fails with EWOULDBLOCK while another holds the lock.
  virtual IoResult lock(LockKind kind, bool wait) = 0;
  // Reads and writes wait again on a file opened without waiting.
  virtual IoResult setBlocking() = 0;
  // A hint that length bytes written at offset need not stay cached: their writing to
  // disk can start now. Changes no result.
  virtual void dropCache(int64_t offset, int64_t length) = 0;

 private:
  std::string name_;
  FileRole role_;
};

// Reads count bytes at offset into buffer, retrying short reads and EINTR; *got is the
// count read, less than count only at the end of the file.
Status readFully(File& file, void* buffer, std::size_t count, int64_t offset, std::size_t* got);
// The same at the file's own offset, for files that cannot be positioned (pipes).
Status readFully(File& file, void* buffer, std::size_t count, std::size_t* got);
// Reads all count bytes at offset: a file that ends before them fails with EIO.
Status readExactly(File& file, void* buffer, std::size_t count, int64_t offset);
// Writes all count bytes at offset, retrying short writes and EINTR.
Status writeFully(File& file, const void* bytes, std::size_t count, int64_t offset);
// The same at the file's own offset.
Status appendFully(File& file, const void* bytes, std::size_t count);
// Syncs the file, asking again when interrupted. A file that cannot be synced at all (a
// pipe, a character device: EINVAL) has nothing to make durable: no failure.
Status syncFile(File& file);

}  // namespace zuta

#endif  // ZUTA_IO_FILE_H_
