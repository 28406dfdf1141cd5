/*
 * Carries out file operations through system calls and turns their results into values: a count or
 * an error number for an open file, a Status with the operation and name for calls that take a
 * name. Opening yields a file object around a descriptor, which it closes at the end if it owns
 * it. Where a file system lacks unnamed temporary files or a rename that refuses to replace, a
 * second way built from older calls is tried. Error numbers come from errno, so each is read
 * before another call can change it.
 */
#include "io/posix_file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zuta {
namespace {

// Wrap the system call directly in this: errno is meaningful only right after a call that failed.
// Zero and above pass through as the value, such as a byte count.
IoResult result(int64_t value) { return value < 0 ? IoResult::failed(errno) : IoResult{value, 0}; }

// A kind not listed here, such as a socket, keeps the type FileInfo starts with. The mask leaves
// out the file type and the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kLink;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    info.type = FileType::kDevice;
  } else if (S_ISFIFO(st.st_mode)) {
    info.type = FileType::kFifo;
  }
  info.size = st.st_size;
  info.permissions = st.st_mode & 0777;
  return info;
}

// An open descriptor, closed with the object.
class PosixFile final : public File {
 public:
  // owned: the descriptor is closed with the object.
  PosixFile(std::string name, FileRole role, int fd, bool owned = true)
      : File(std::move(name), role), fd_(fd), owned_(owned) {}
  ~PosixFile() override {
    if (owned_) ::close(fd_);
  }

  // One call, with no retry: it may return fewer bytes than asked for, and an interruption comes
  // back as EINTR. The same holds for the other reads and writes below.
  IoResult read(void* buffer, std::size_t count) override { return result(::read(fd_, buffer, count)); }
  // pread() and pwrite() leave the descriptor's own offset alone, so read() and append() go on
  // where they were. On a pipe they fail with ESPIPE.
  IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
    return result(::pread(fd_, buffer, count, offset));
  }
  IoResult append(const void* bytes, std::size_t count) override { return result(::write(fd_, bytes, count)); }
  IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
    return result(::pwrite(fd_, bytes, count, offset));
  }
  // fdatasync() writes the data and what is needed to read it back, such as a new size, but may
  // leave out the times.
  IoResult sync() override { return result(::fdatasync(fd_)); }
  IoResult size() override { return result(::lseek(fd_, 0, SEEK_END)); }
  IoResult info(FileInfo* info) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return IoResult::failed(errno);
    *info = infoOf(st);
    return {};
  }
  IoResult lock(LockKind kind, bool wait) override {
    // Without wait, a lock held elsewhere fails at once with EWOULDBLOCK. A flock() lock belongs
    // to the open file, not the process, so a second open of the same file in this process
    // conflicts as well.
    int operation = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    return result(::flock(fd_, operation));
  }
  IoResult setBlocking() override {
    // Reads the flags first, since F_SETFL sets them as a whole: the others must be handed back
    // unchanged. This undoes the O_NONBLOCK that open() sets when options.wait is false.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return IoResult::failed(errno);
    return result(::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK));
  }
  void dropCache(int64_t offset, int64_t length) override {
    ::posix_fadvise(fd_, offset, length, POSIX_FADV_DONTNEED);
  }

 private:
  int fd_;
  bool owned_;
};

}  // namespace

Status PosixFileSystem::open(const std::string& name, FileRole role, const OpenOptions& options,
                             std::unique_ptr<File>* file) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  int flags = O_CLOEXEC;
  switch (options.access) {
    case OpenOptions::Access::kRead: flags |= O_RDONLY; break;
    case OpenOptions::Access::kWrite: flags |= O_WRONLY; break;
    case OpenOptions::Access::kReadWrite: flags |= O_RDWR; break;
  }
  if (options.create == OpenOptions::Create::kIfMissing) flags |= O_CREAT;
  // With O_EXCL an existing name fails with EEXIST, even when it is a symbolic link that leads
  // nowhere.
  if (options.create == OpenOptions::Create::kNew) flags |= O_CREAT | O_EXCL;
  // Concerns only the last part of the path: a link there fails with ELOOP, while links among the
  // folders before it are still followed.
  if (!options.follow_links) flags |= O_NOFOLLOW;
  // Keeps the open from waiting, as it would on a FIFO nobody has open for writing.
  if (!options.wait) flags |= O_NONBLOCK;
  // The permissions count only when a file is created, and the process's umask is taken off them.
  int fd = ::open(name.c_str(), flags, static_cast<mode_t>(options.permissions));
  if (fd < 0) return Status::failed(Status::Op::kOpen, name, role, errno);
  *file = std::make_unique<PosixFile>(name, role, fd);
  return {};
}

Status PosixFileSystem::openTemporary(std::unique_ptr<File>* file) {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The file system cannot make a file without a name: one with a name, removed at once.
    std::string name = folder + "/zuta-XXXXXX";
    // mkostemp() writes the name it chose over the X's, so the string must be writable, and
    // unlink() below then removes that very file. If this fails too, its error is the one
    // reported.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Status::failed(Status::Op::kOpen, "", FileRole::kTemporary, errno);
    ::unlink(name.c_str());
  }
  *file = std::make_unique<PosixFile>("", FileRole::kTemporary, fd);
  return {};
}

Status PosixFileSystem::lookUp(const std::string& name, bool follow_links, FileInfo* info) {
  struct stat st;
  if ((follow_links ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st)) != 0) {
    return Status::failed(Status::Op::kRead, name, FileRole::kOther, errno);
  }
  *info = infoOf(st);
  return {};
}

Status PosixFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  // Reads errno when called, so it must be called straight after the failing call.
  auto failed = [&from] { return Status::failed(Status::Op::kRename, from, FileRole::kOther, errno); };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two mean that the file system or the kernel lacks the flag. Any other error, such as
  // EEXIST for a taken name, is the answer itself.
  if (errno != EINVAL && errno != ENOSYS) return failed();
  // The file system cannot rename without replacing: a second name, then the first one
  // removed. link() fails on a name that exists and, as rename, takes a symbolic link itself.
  if (::link(from.c_str(), to.c_str()) != 0) return failed();
  if (::unlink(from.c_str()) != 0) return failed();
  return {};
}

Status PosixFileSystem::syncFolder(const std::string& name) {
  // Syncs the folder that holds name, not the file: a new or renamed entry lasts through a crash
  // only once its folder is on the disk.
  std::string folder = folderOf(name);
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::failed(Status::Op::kSync, folder, FileRole::kOther, errno);
  int synced = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (synced != 0) return Status::failed(Status::Op::kSync, folder, FileRole::kOther, error);
  return {};
}

std::unique_ptr<File> PosixFileSystem::standardOutput() {
  // Borrowed, so that dropping the object leaves descriptor 1 open. Closed, its number would go to
  // the next file opened.
  return std::make_unique<PosixFile>("standard output", FileRole::kOther, STDOUT_FILENO, /*owned=*/false);
}

FileSystem& systemFileSystem() {
  // Made on the first call, once even if threads race for it. Callers share it and do not own it.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace zuta
