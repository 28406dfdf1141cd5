/*
 * Keeps files as nodes reached through a map from name to node, and hands out file objects that
 * read and write a node's bytes directly. Opening, creating, renaming and putting act on the map,
 * while an open file holds its node by shared pointer and no longer needs the name. One mutex,
 * owned by the file system and borrowed by its files, guards the map, the index counter and the
 * contents of the nodes. Each file object has a position of its own, so two opens of one name
 * share bytes but not offsets.
 */
#include "io/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuta {
namespace {

class MemoryFile final : public File {
 public:
  // The mutex is held by reference, so the file system must outlive the files opened from it. The
  // node is shared and stays alive by itself.
  MemoryFile(std::string name, FileRole role, std::shared_ptr<MemoryFileSystem::Node> node, std::mutex& mutex,
             bool readable, bool writable)
      : File(std::move(name), role), node_(std::move(node)), mutex_(mutex), readable_(readable), writable_(writable) {}

  IoResult read(void* buffer, std::size_t count) override {
    // readAt() takes the lock, so it must not be held here: std::mutex is not recursive. The
    // offset moves on only by what was really read.
    IoResult got = readAt(buffer, count, offset_);
    if (got.ok()) offset_ += got.value;
    return got;
  }
  IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
    if (!readable_) return IoResult::failed(EBADF);
    if (offset < 0) return IoResult::failed(EINVAL);
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string& bytes = node_->bytes;
    // At or past the end is end of file, not an error: zero bytes. Returning here also keeps the
    // subtraction below from wrapping round.
    if (static_cast<std::size_t>(offset) >= bytes.size()) return {0, 0};
    // Cuts the read at the end: with 10 bytes held, 5 asked for at offset 8 gives 2.
    std::size_t n = std::min(count, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return {static_cast<int64_t>(n), 0};
  }
  IoResult append(const void* bytes, std::size_t count) override {
    // Writes at this object's offset, which read() moves too, and which starts at 0 even when the
    // file already holds bytes.
    IoResult written = writeAt(bytes, count, offset_);
    if (written.ok()) offset_ += written.value;
    return written;
  }
  IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
    if (!writable_) return IoResult::failed(EBADF);
    if (offset < 0) return IoResult::failed(EINVAL);
    std::lock_guard<std::mutex> hold(mutex_);
    std::string& held = node_->bytes;
    auto end = static_cast<std::size_t>(offset) + count;
    // A write past the end fills the gap with zeros, as a POSIX file reads back a hole: 2 bytes at
    // offset 5 of a 3-byte file make it 7 long, with bytes 3 and 4 zero. A write inside the file
    // never shortens it.
    if (held.size() < end) held.resize(end, '\0');
    std::memcpy(held.data() + offset, bytes, count);
    return {static_cast<int64_t>(count), 0};
  }
  IoResult sync() override { return {}; }
  IoResult size() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return {static_cast<int64_t>(node_->bytes.size()), 0};
  }
  IoResult info(FileInfo* info) override {
    std::lock_guard<std::mutex> hold(mutex_);
    info->id = {0, node_->index};
    info->type = FileType::kRegular;
    info->size = static_cast<int64_t>(node_->bytes.size());
    info->permissions = node_->permissions;
    return {};
  }
  IoResult lock(LockKind, bool) override { return {}; }
  IoResult setBlocking() override { return {}; }
  void dropCache(int64_t, int64_t) override {}

 private:
  std::shared_ptr<MemoryFileSystem::Node> node_;
  std::mutex& mutex_;
  bool readable_;
  bool writable_;
  int64_t offset_ = 0;
};

}  // namespace

// Call with mutex_ held: next_index_ has no other guard. Indexes are not used again, so a node put
// in place of another has a new identity.
std::shared_ptr<MemoryFileSystem::Node> MemoryFileSystem::newNode(uint32_t permissions) {
  auto node = std::make_shared<Node>();
  node->index = next_index_++;
  node->permissions = permissions;
  return node;
}

Status MemoryFileSystem::open(const std::string& name, FileRole role, const OpenOptions& options,
                              std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = names_.find(name);
  if (found != names_.end() && options.create == OpenOptions::Create::kNew) {
    return Status::failed(Status::Op::kOpen, name, role, EEXIST);
  }
  // Only a new name gets a node and permissions. An existing file keeps its bytes and permissions,
  // since nothing here truncates it.
  if (found == names_.end()) {
    if (options.create == OpenOptions::Create::kNo) return Status::failed(Status::Op::kOpen, name, role, ENOENT);
    // The mask drops the execute bits: 0755 becomes 0644.
    found = names_.emplace(name, newNode(options.permissions & 0666)).first;
  }
  bool readable = options.access != OpenOptions::Access::kWrite;
  bool writable = options.access != OpenOptions::Access::kRead;
  *file = std::make_unique<MemoryFile>(name, role, found->second, mutex_, readable, writable);
  return {};
}

// The node never enters names_, so no lookup finds it and it goes away with the file object, its
// one owner.
Status MemoryFileSystem::openTemporary(std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> hold(mutex_);
  *file = std::make_unique<MemoryFile>("", FileRole::kTemporary, newNode(0600), mutex_, true, true);
  return {};
}

Status MemoryFileSystem::lookUp(const std::string& name, bool, FileInfo* info) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = names_.find(name);
  if (found == names_.end()) return Status::failed(Status::Op::kRead, name, FileRole::kOther, ENOENT);
  // Same pair as info() on an open file gives, so a name and an open file can be compared for
  // being the same file.
  info->id = {0, found->second->index};
  info->type = FileType::kRegular;
  info->size = static_cast<int64_t>(found->second->bytes.size());
  info->permissions = found->second->permissions;
  return {};
}

Status MemoryFileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = names_.find(from);
  if (found == names_.end()) return Status::failed(Status::Op::kRename, from, FileRole::kOther, ENOENT);
  // Both checks come before the map is changed, so a failed rename leaves it as it was. Renaming a
  // file to its own name fails with EEXIST too.
  if (names_.count(to) != 0) return Status::failed(Status::Op::kRename, from, FileRole::kOther, EEXIST);
  // The node itself moves to the new name: its index stays the same and files open on it carry on.
  names_[to] = found->second;
  names_.erase(from);
  return {};
}

Status MemoryFileSystem::syncFolder(const std::string&) { return {}; }

std::unique_ptr<File> MemoryFileSystem::standardOutput() {
  std::unique_ptr<File> file;
  OpenOptions appending;
  appending.access = OpenOptions::Access::kWrite;
  appending.create = OpenOptions::Create::kIfMissing;
  // open() locks mutex_ itself, so this method must not hold it.
  open(kStandardOutput, FileRole::kOther, appending, &file);
  return file;
}

void MemoryFileSystem::put(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A fresh node rather than new bytes in the old one: files already open under this name go on
  // seeing the old contents.
  auto node = newNode(0644);
  node->bytes = bytes;
  names_[name] = node;
}

std::string MemoryFileSystem::bytes(const std::string& name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = names_.find(name);
  return found == names_.end() ? std::string() : found->second->bytes;
}

bool MemoryFileSystem::exists(const std::string& name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return names_.count(name) != 0;
}

}  // namespace zuta
