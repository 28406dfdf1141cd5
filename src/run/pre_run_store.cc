#include "run/pre_run_store.h"

#include <algorithm>
#include <cerrno>

namespace zuta {

PreRunStore::PreRunStore(FileSystem& fs, int read_fd, int64_t original_size)
    : fs_(fs),
      read_fd_(read_fd),
      original_size_(original_size),
      kept_(static_cast<std::size_t>(original_size / kBlockSize / 64 + 1), 0) {}

// The copy lives in the temporary folder, not beside the target: a file of the target's
// size at most, written once a block and read back only for positions written twice.
FileStatus PreRunStore::openCopy() {
  if (copy_.isOpen()) return {};
  IoResult opened = fs_.openTemporary();
  if (!opened.ok()) return FileStatus::writeFailed(FileStatus::File::kTemporary, opened.error);
  copy_ = FileHandle(fs_, static_cast<int>(opened.value));
  return {};
}

FileStatus PreRunStore::writeCopy(int64_t offset, const char* bytes, std::size_t length) {
  if (FileStatus opened = openCopy(); !opened.ok()) return opened;
  IoResult written = writeAll(fs_, copy_.fd(), bytes, length, offset);
  if (!written.ok()) return FileStatus::writeFailed(FileStatus::File::kTemporary, written.error);
  return {};
}

template <typename Copy>
FileStatus PreRunStore::forEachRunNotKept(int64_t begin, int64_t end, int64_t limit, Copy copy) {
  for (int64_t at = begin; at < end;) {
    if (kept(at)) {
      at += kBlockSize;
      continue;
    }
    int64_t stop = at;
    while (stop < end && !kept(stop)) stop += kBlockSize;
    stop = std::min(stop, limit);
    if (FileStatus copied = copy(at, stop); !copied.ok()) return copied;
    for (int64_t block = at / kBlockSize; block * kBlockSize < stop; ++block) mark(block);
    at = stop;
  }
  return {};
}

FileStatus PreRunStore::keep(int64_t offset, const char* bytes, std::size_t length) {
  if (!keeping_) return {};
  auto end = offset + static_cast<int64_t>(length);
  // One write for each run of blocks not copied yet; the copy holds each block at its own
  // offset, so that the file is as sparse as the writes.
  return forEachRunNotKept(offset, end, end, [&](int64_t at, int64_t stop) {
    return writeCopy(at, bytes + (at - offset), static_cast<std::size_t>(stop - at));
  });
}

FileStatus PreRunStore::keepRange(int64_t begin, int64_t end) {
  if (!keeping_) return {};
  begin = std::max<int64_t>(begin, 0) / kBlockSize * kBlockSize;
  end = std::min(end, original_size_);
  // Whole blocks, up to the pre-run end.
  return forEachRunNotKept(begin, end, original_size_, [&](int64_t at, int64_t stop) -> FileStatus {
    buffer_.resize(static_cast<std::size_t>(stop - at));
    IoResult got = readAll(fs_, read_fd_, buffer_.data(), buffer_.size(), at);
    if (!got.ok()) return FileStatus::readFailed(FileStatus::File::kTarget, got.error);
    // The file is shorter than it was: what is gone cannot be kept.
    if (got.value < stop - at) return FileStatus::readFailed(FileStatus::File::kTarget, EIO);
    return writeCopy(at, buffer_.data(), buffer_.size());
  });
}

FileStatus PreRunStore::read(int64_t offset, char* out, std::size_t length) {
  IoResult got = readAll(fs_, copy_.fd(), out, length, offset);
  if (!got.ok()) return FileStatus::readFailed(FileStatus::File::kTemporary, got.error);
  if (got.value < static_cast<int64_t>(length)) return FileStatus::readFailed(FileStatus::File::kTemporary, EIO);
  return {};
}

}  // namespace zuta
