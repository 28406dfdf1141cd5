// A file system that hands every call on to another one, and a file that hands every call
// on to the file it wraps: the base of file systems for tests that watch or change a few
// calls and leave the rest as they are.
#ifndef ZUTA_IO_FORWARDING_FILE_SYSTEM_H_
#define ZUTA_IO_FORWARDING_FILE_SYSTEM_H_

#include <memory>
#include <string>

#include "io/file_system.h"

namespace zuta {

class ForwardingFile : public File {
 public:
  // Takes over inner; the name and role are its own.
  explicit ForwardingFile(std::unique_ptr<File> inner)
      : File(inner->name(), inner->role()), inner_(std::move(inner)) {}

  IoResult read(void* buffer, std::size_t count) override { return inner_->read(buffer, count); }
  IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
    return inner_->readAt(buffer, count, offset);
  }
  IoResult append(const void* bytes, std::size_t count) override { return inner_->append(bytes, count); }
  IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
    return inner_->writeAt(bytes, count, offset);
  }
  IoResult sync() override { return inner_->sync(); }
  IoResult size() override { return inner_->size(); }
  IoResult info(FileInfo* info) override { return inner_->info(info); }
  IoResult lock(LockKind kind, bool wait) override { return inner_->lock(kind, wait); }
  IoResult setBlocking() override { return inner_->setBlocking(); }
  void dropCache(int64_t offset, int64_t length) override { inner_->dropCache(offset, length); }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

class ForwardingFileSystem : public FileSystem {
 public:
  // Borrows inner.
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  Status open(const std::string& name, FileRole role, const OpenOptions& options,
              std::unique_ptr<File>* file) override {
    Status opened = inner_.open(name, role, options, file);
    if (opened.ok()) *file = wrap(std::move(*file));
    return opened;
  }
  Status openTemporary(std::unique_ptr<File>* file) override {
    Status opened = inner_.openTemporary(file);
    if (opened.ok()) *file = wrap(std::move(*file));
    return opened;
  }
  Status lookUp(const std::string& name, bool follow_links, FileInfo* info) override {
    return inner_.lookUp(name, follow_links, info);
  }
  Status renameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.renameNoReplace(from, to);
  }
  Status syncFolder(const std::string& name) override { return inner_.syncFolder(name); }
  std::unique_ptr<File> standardOutput() override { return wrap(inner_.standardOutput()); }

 protected:
  // What every file the inner file system opens is handed out as; by default itself.
  virtual std::unique_ptr<File> wrap(std::unique_ptr<File> inner) { return inner; }

  FileSystem& inner() { return inner_; }

 private:
  FileSystem& inner_;
};

}  // namespace zuta

#endif  // ZUTA_IO_FORWARDING_FILE_SYSTEM_H_
