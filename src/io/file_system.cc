#include "io/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zuta {
namespace {

IoResult result(int64_t value) { return value < 0 ? IoResult::failed(errno) : IoResult{value, 0}; }

}  // namespace

IoResult PosixFileSystem::open(const std::string& path, int flags, mode_t mode) {
  return result(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

void PosixFileSystem::close(int fd) { ::close(fd); }

IoResult PosixFileSystem::setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return IoResult::failed(errno);
  return result(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
}

IoResult PosixFileSystem::read(int fd, void* buffer, std::size_t count) {
  return result(::read(fd, buffer, count));
}

IoResult PosixFileSystem::pread(int fd, void* buffer, std::size_t count, int64_t offset) {
  return result(::pread(fd, buffer, count, offset));
}

IoResult PosixFileSystem::write(int fd, const void* bytes, std::size_t count) {
  return result(::write(fd, bytes, count));
}

IoResult PosixFileSystem::pwrite(int fd, const void* bytes, std::size_t count, int64_t offset) {
  return result(::pwrite(fd, bytes, count, offset));
}

IoResult PosixFileSystem::fdatasync(int fd) { return result(::fdatasync(fd)); }

IoResult PosixFileSystem::syncFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoResult::failed(errno);
  IoResult synced = result(::fsync(fd));
  ::close(fd);
  return synced;
}

IoResult PosixFileSystem::fstat(int fd, struct stat* st) { return result(::fstat(fd, st)); }

IoResult PosixFileSystem::stat(const std::string& path, struct stat* st) {
  return result(::stat(path.c_str(), st));
}

IoResult PosixFileSystem::lstat(const std::string& path, struct stat* st) {
  return result(::lstat(path.c_str(), st));
}

IoResult PosixFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return IoResult::failed(errno);
  // The file system cannot rename without replacing: a second name, then the first one
  // removed. link() fails on a name that exists and, as rename, takes a symbolic link itself.
  if (::link(from.c_str(), to.c_str()) != 0) return IoResult::failed(errno);
  return result(::unlink(from.c_str()));
}

IoResult PosixFileSystem::lock(int fd, Lock kind, bool wait) {
  int operation = (kind == Lock::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  return result(::flock(fd, operation));
}

IoResult PosixFileSystem::size(int fd) { return result(::lseek(fd, 0, SEEK_END)); }

IoResult PosixFileSystem::openTemporary() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return {fd, 0};
  // The file system cannot make a file without a name: one with a name, removed at once.
  std::string name = folder + "/zuta-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return IoResult::failed(errno);
  ::unlink(name.c_str());
  return {fd, 0};
}

void PosixFileSystem::dropCache(int fd, int64_t offset, int64_t length) {
  ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

namespace {

// A read that gives nothing has reached the end of the file.
template <typename Read>
IoResult readLoop(std::size_t count, Read read) {
  std::size_t done = 0;
  while (done < count) {
    IoResult n = read(done);
    if (n.error == EINTR) continue;
    if (!n.ok()) return n;
    if (n.value == 0) break;
    done += static_cast<std::size_t>(n.value);
  }
  return {static_cast<int64_t>(done), 0};
}

// A write that takes no byte and reports no error would go on for ever.
template <typename Write>
IoResult writeLoop(std::size_t count, Write write) {
  std::size_t done = 0;
  while (done < count) {
    IoResult n = write(done);
    if (n.error == EINTR) continue;
    if (!n.ok()) return n;
    if (n.value == 0) return IoResult::failed(EIO);
    done += static_cast<std::size_t>(n.value);
  }
  return {static_cast<int64_t>(done), 0};
}

}  // namespace

IoResult readAll(FileSystem& fs, int fd, void* buffer, std::size_t count, int64_t offset) {
  return readLoop(count, [&](std::size_t done) {
    return fs.pread(fd, static_cast<char*>(buffer) + done, count - done, offset + static_cast<int64_t>(done));
  });
}

IoResult readAll(FileSystem& fs, int fd, void* buffer, std::size_t count) {
  return readLoop(count, [&](std::size_t done) { return fs.read(fd, static_cast<char*>(buffer) + done, count - done); });
}

IoResult writeAll(FileSystem& fs, int fd, const void* bytes, std::size_t count, int64_t offset) {
  return writeLoop(count, [&](std::size_t done) {
    return fs.pwrite(fd, static_cast<const char*>(bytes) + done, count - done,
                     offset + static_cast<int64_t>(done));
  });
}

IoResult appendAll(FileSystem& fs, int fd, const void* bytes, std::size_t count) {
  return writeLoop(count, [&](std::size_t done) {
    return fs.write(fd, static_cast<const char*>(bytes) + done, count - done);
  });
}

void lockInTurn(FileSystem& fs, int fd, FileSystem::Lock kind, const std::function<void()>& waiting) {
  IoResult locked = fs.lock(fd, kind, /*wait=*/false);
  if (locked.error != EWOULDBLOCK) return;
  waiting();
  do {
    locked = fs.lock(fd, kind, /*wait=*/true);
  } while (locked.error == EINTR);
}

std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace zuta
