// The calls zuta's programs make on files and names, behind one small interface, as
// leveldb's Env: the system's own implementation (POSIX or Win32) is what the programs
// use; the tests put others in its place (one in memory, one that fails calls on demand).
//
// Every call returns its failure as a Status that names the file. A FileSystem may be
// called from two threads at once (a run syncs its undo file on a second thread while
// the first reads the patch); each File it opens is used by one thread at a time.
#ifndef ZUTA_IO_FILE_SYSTEM_H_
#define ZUTA_IO_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/file.h"
#include "io/status.h"

namespace zuta {

// How a name is opened.
struct OpenOptions {
  enum class Access { kRead, kWrite, kReadWrite };
  enum class Create {
    kNo,         // the file must exist
    kIfMissing,  // a missing file is made
    kNew,        // a file is made, and the call fails with EEXIST if the name is taken
  };

  Access access = Access::kRead;
  Create create = Create::kNo;
  // false: a name that is a symbolic link (a reparse point) is not opened (ELOOP); a new
  // file is never made through one.
  bool follow_links = true;
  // false: the open and the reads and writes that follow do not wait for a FIFO's other
  // end (a FIFO with no reader fails with ENXIO) until File::setBlocking().
  bool wait = true;
  // A new file's read and write bits, less the process's mask.
  uint32_t permissions = 0666;

  static OpenOptions reading() { return {}; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens name as options say; *file is the open file, carrying name and role.
  virtual Status open(const std::string& name, FileRole role, const OpenOptions& options,
                      std::unique_ptr<File>* file) = 0;
  // A new file with no name, for reading and writing, in the temporary folder; it is gone
  // once closed.
  virtual Status openTemporary(std::unique_ptr<File>* file) = 0;
  // What name is; follow_links false: the name itself, a link as a link. ENOENT when
  // there is nothing under the name.
  virtual Status lookUp(const std::string& name, bool follow_links, FileInfo* info) = 0;
  // Renames the directory entry from to to, failing with EEXIST rather than replacing a
  // file named to; a link is renamed itself.
  virtual Status renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Makes the names made in the folder that holds name durable. EINVAL: the file system
  // cannot sync a folder (its names are journaled, or not kept at all).
  virtual Status syncFolder(const std::string& name) = 0;
  // The process's standard output, to append to; it stays open when the file goes.
  virtual std::unique_ptr<File> standardOutput() = 0;
};

// The system's own file system, for the programs' mains.
FileSystem& systemFileSystem();

// Takes the lock kind on file; while another holds it, calls waiting() once and then
// waits for it. Where the file system refuses locks, nothing is locked and this is no
// error.
void lockInTurn(File& file, LockKind kind, const std::function<void()>& waiting);

// The folder that holds name: "." for a bare name.
std::string folderOf(const std::string& name);

}  // namespace zuta

#endif  // ZUTA_IO_FILE_SYSTEM_H_
