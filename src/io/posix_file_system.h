// The file system of a POSIX system, each call one system call on a descriptor.
#ifndef ZUTA_IO_POSIX_FILE_SYSTEM_H_
#define ZUTA_IO_POSIX_FILE_SYSTEM_H_

#include <memory>
#include <string>

#include "io/file_system.h"

namespace zuta {

class PosixFileSystem final : public FileSystem {
 public:
  Status open(const std::string& name, FileRole role, const OpenOptions& options,
              std::unique_ptr<File>* file) override;
  Status openTemporary(std::unique_ptr<File>* file) override;
  Status lookUp(const std::string& name, bool follow_links, FileInfo* info) override;
  Status renameNoReplace(const std::string& from, const std::string& to) override;
  Status syncFolder(const std::string& name) override;
  std::unique_ptr<File> standardOutput() override;
};

}  // namespace zuta

#endif  // ZUTA_IO_POSIX_FILE_SYSTEM_H_
