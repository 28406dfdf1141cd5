// A file system held in memory, for unit tests: flat names (no folders, no links), regular
// files only, every call succeeding unless it cannot (a missing name, a name taken).
// Locks are always granted; syncs do nothing. Safe to call from two threads.
#ifndef ZUTA_IO_MEMORY_FILE_SYSTEM_H_
#define ZUTA_IO_MEMORY_FILE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "io/file_system.h"

namespace zuta {

class MemoryFileSystem final : public FileSystem {
 public:
  // The bytes of a file and what it is; shared by the name and the files open on it.
  struct Node {
    std::string bytes;
    uint64_t index = 0;
    uint32_t permissions = 0;
  };

  Status open(const std::string& name, FileRole role, const OpenOptions& options,
              std::unique_ptr<File>* file) override;
  Status openTemporary(std::unique_ptr<File>* file) override;
  Status lookUp(const std::string& name, bool follow_links, FileInfo* info) override;
  Status renameNoReplace(const std::string& from, const std::string& to) override;
  Status syncFolder(const std::string& name) override;
  // Appends to the file named kStandardOutput.
  std::unique_ptr<File> standardOutput() override;

  static constexpr const char* kStandardOutput = "(standard output)";

  // Puts bytes under name, in place of whatever was there.
  void put(const std::string& name, const std::string& bytes);
  // The bytes under name; empty when there is nothing.
  std::string bytes(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::shared_ptr<Node> newNode(uint32_t permissions);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> names_;
  uint64_t next_index_ = 1;
};

}  // namespace zuta

#endif  // ZUTA_IO_MEMORY_FILE_SYSTEM_H_
