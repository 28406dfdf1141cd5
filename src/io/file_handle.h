// An open file descriptor that its owner alone closes, through the file system that
// opened it: when it goes, or with close().
#ifndef ZUTA_IO_FILE_HANDLE_H_
#define ZUTA_IO_FILE_HANDLE_H_

#include <string>
#include <utility>

#include "io/file_system.h"

namespace zuta {

class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fs_(other.fs_), fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      close();
      fs_ = other.fs_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  // open(2) through fs; result gets what the call gave.
  static FileHandle open(FileSystem& fs, const std::string& path, int flags, mode_t mode, IoResult* result) {
    *result = fs.open(path, flags, mode);
    return result->ok() ? FileHandle(fs, static_cast<int>(result->value)) : FileHandle();
  }

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) fs_->close(fd_);
    fd_ = -1;
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

}  // namespace zuta

#endif  // ZUTA_IO_FILE_HANDLE_H_
