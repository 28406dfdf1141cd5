// The file system of Windows, each call one Win32 call on a handle. Names are UTF-8
// inside the programs and UTF-16 here, at the system's edge.
#ifndef ZUTA_IO_WIN32_FILE_SYSTEM_H_
#define ZUTA_IO_WIN32_FILE_SYSTEM_H_

#include <memory>
#include <string>

#include "io/file_system.h"

namespace zuta {

class Win32FileSystem final : public FileSystem {
 public:
  Status open(const std::string& name, FileRole role, const OpenOptions& options,
              std::unique_ptr<File>* file) override;
  Status openTemporary(std::unique_ptr<File>* file) override;
  Status lookUp(const std::string& name, bool follow_links, FileInfo* info) override;
  Status renameNoReplace(const std::string& from, const std::string& to) override;
  // There is no folder to sync: NTFS journals its names itself (EINVAL).
  Status syncFolder(const std::string& name) override;
  std::unique_ptr<File> standardOutput() override;
};

// UTF-16 and UTF-8 forms of one name; invalid sequences become U+FFFD.
std::wstring wideName(const std::string& name);
std::string narrowName(const std::wstring& name);

// The errno value that stands for a Win32 error code.
int errnoOf(unsigned long win32_error);

}  // namespace zuta

#endif  // ZUTA_IO_WIN32_FILE_SYSTEM_H_
