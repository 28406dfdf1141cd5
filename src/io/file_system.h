// The calls zuta makes on files, behind one small interface: PosixFileSystem is the real
// one; the tests put one in its place that records every call and fails calls on demand.
#ifndef ZUTA_IO_FILE_SYSTEM_H_
#define ZUTA_IO_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zuta {

// What one call gave: a count, a descriptor or a size in value, or the errno in error.
struct IoResult {
  int64_t value = 0;
  int error = 0;

  bool ok() const { return error == 0; }
  static IoResult failed(int error) { return {-1, error}; }
};

// Each call is one system call, with its result and its errno as a value; counts may be
// short and EINTR comes back as it is, as from the system. readAll() and writeAll()
// below do the retrying.
class FileSystem {
 public:
  enum class Lock { kShared, kExclusive };

  virtual ~FileSystem() = default;

  // open(2); value is the descriptor.
  virtual IoResult open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual void close(int fd) = 0;
  // Clears O_NONBLOCK on a descriptor opened with it: reads and writes wait again.
  virtual IoResult setBlocking(int fd) = 0;
  virtual IoResult read(int fd, void* buffer, std::size_t count) = 0;
  virtual IoResult pread(int fd, void* buffer, std::size_t count, int64_t offset) = 0;
  // Writes at the descriptor's own offset and moves it on.
  virtual IoResult write(int fd, const void* bytes, std::size_t count) = 0;
  virtual IoResult pwrite(int fd, const void* bytes, std::size_t count, int64_t offset) = 0;
  virtual IoResult fdatasync(int fd) = 0;
  // fsync of the folder that holds path, which makes the names made there durable.
  virtual IoResult syncFolder(const std::string& path) = 0;
  virtual IoResult fstat(int fd, struct stat* st) = 0;
  // stat(2) of a name, through symbolic links.
  virtual IoResult stat(const std::string& path, struct stat* st) = 0;
  // lstat(2) of a name itself: tells whether the name exists at all.
  virtual IoResult lstat(const std::string& path, struct stat* st) = 0;
  // Renames the directory entry from to to, failing with EEXIST rather than replacing
  // a file named to.
  virtual IoResult renameNoReplace(const std::string& from, const std::string& to) = 0;
  // flock(2); without wait it fails with EWOULDBLOCK while another holds the lock.
  virtual IoResult lock(int fd, Lock kind, bool wait) = 0;
  // The end offset of the file (also of a block device).
  virtual IoResult size(int fd) = 0;
  // A new file with no name, for reading and writing, in $TMPDIR (or /tmp); it is gone
  // once closed.
  virtual IoResult openTemporary() = 0;
  // A hint that length bytes written at offset need not stay cached: their writing to
  // disk can start now. Changes no result.
  virtual void dropCache(int fd, int64_t offset, int64_t length) = 0;
};

// The system's own calls.
class PosixFileSystem final : public FileSystem {
 public:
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
};

// Reads count bytes at offset into buffer, retrying short reads and EINTR; value is the
// count read, less than count only at the end of the file.
IoResult readAll(FileSystem& fs, int fd, void* buffer, std::size_t count, int64_t offset);
// The same at the descriptor's own offset, for files that cannot be positioned (pipes).
IoResult readAll(FileSystem& fs, int fd, void* buffer, std::size_t count);
// Writes all count bytes at offset, retrying short writes and EINTR.
IoResult writeAll(FileSystem& fs, int fd, const void* bytes, std::size_t count, int64_t offset);
// The same at the descriptor's own offset.
IoResult appendAll(FileSystem& fs, int fd, const void* bytes, std::size_t count);

// Takes the lock kind on fd; while another holds it, calls waiting() once and then waits
// for it. Where the file system refuses locks, nothing is locked and this is no error.
void lockInTurn(FileSystem& fs, int fd, FileSystem::Lock kind, const std::function<void()>& waiting);

// The folder that holds path: "." for a bare name.
std::string folderOf(const std::string& path);

}  // namespace zuta

#endif  // ZUTA_IO_FILE_SYSTEM_H_
