#include "tools/check_store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace zuta {
namespace {

FileStatus openTemporary(FileSystem& fs, FileHandle* file) {
  IoResult opened = fs.openTemporary();
  if (!opened.ok()) return FileStatus::writeFailed(FileStatus::File::kTemporary, opened.error);
  *file = FileHandle(fs, static_cast<int>(opened.value));
  return {};
}

// Reads length bytes at offset of a temporary file; what lies past its end was never
// written and reads as zeros, as the rest of the sparse file does.
FileStatus readZeroFilled(FileSystem& fs, int fd, void* out, std::size_t length, int64_t offset) {
  IoResult got = readAll(fs, fd, out, length, offset);
  if (!got.ok()) return FileStatus::readFailed(FileStatus::File::kTemporary, got.error);
  std::memset(static_cast<char*>(out) + got.value, 0, length - static_cast<std::size_t>(got.value));
  return {};
}

}  // namespace

FileStatus WrittenBytes::open() {
  if (FileStatus opened = openTemporary(fs_, &values_file_); !opened.ok()) return opened;
  if (FileStatus opened = openTemporary(fs_, &marks_file_); !opened.ok()) return opened;
  values_.emplace(fs_, values_file_.fd(), 0, nullptr, FileStatus::File::kTemporary);
  marks_.emplace(fs_, marks_file_.fd(), 0, nullptr, FileStatus::File::kTemporary);
  return {};
}

void WrittenBytes::write(int64_t offset, const uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  if (ones_.size() < count) ones_.resize(count, 1);
  values_->write(offset, bytes, count);
  marks_->write(offset, ones_.data(), count);
  int64_t end = offset + static_cast<int64_t>(count);
  last_ = std::max(last_, end - 1);
  for (int64_t block = offset / kBlockSize; block * kBlockSize < end; ++block) {
    auto word = static_cast<std::size_t>(block / 64);
    if (touched_.size() <= word) touched_.resize(word + 1, 0);
    touched_[word] |= uint64_t{1} << (block % 64);
  }
  if (values_->pendingBytes() >= kFlushBytes || values_->pendingRuns() >= kFlushRuns) flush();
}

FileStatus WrittenBytes::flush() {
  if (status_.ok() && values_) status_ = values_->flush();
  if (status_.ok() && marks_) status_ = marks_->flush();
  return status_;
}

std::optional<int64_t> WrittenBytes::nextBlock(int64_t block) const {
  for (auto word = static_cast<std::size_t>(block / 64); word < touched_.size(); ++word) {
    uint64_t bits = touched_[word];
    if (word == static_cast<std::size_t>(block / 64)) bits &= ~uint64_t{0} << (block % 64);
    if (bits != 0) return static_cast<int64_t>(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
  }
  return std::nullopt;
}

FileStatus WrittenBytes::readBlock(int64_t offset, unsigned char* marks, unsigned char* values) {
  // Parts of the files never written read as zeros: no mark.
  std::fill_n(marks, kBlockSize, 0);
  if (FileStatus got = readZeroFilled(fs_, marks_file_.fd(), marks, kBlockSize, offset); !got.ok()) return got;
  return readZeroFilled(fs_, values_file_.fd(), values, kBlockSize, offset);
}

FileStatus CommandLog::open() { return openTemporary(fs_, &file_); }

void CommandLog::append(int64_t start, int64_t length) {
  pending_.push_back({start, length});
  ++count_;
  if (pending_.size() >= kFlushCommands) flush();
}

FileStatus CommandLog::flush() {
  if (!status_.ok() || pending_.empty()) return status_;
  auto bytes = pending_.size() * sizeof(Command);
  IoResult written = writeAll(fs_, file_.fd(), pending_.data(), bytes,
                              written_ * static_cast<int64_t>(sizeof(Command)));
  if (!written.ok()) status_ = FileStatus::writeFailed(FileStatus::File::kTemporary, written.error);
  written_ += static_cast<int64_t>(pending_.size());
  pending_.clear();
  return status_;
}

FileStatus CommandLog::read(int64_t first, std::vector<Command>& out) {
  out.resize(static_cast<std::size_t>(std::clamp<int64_t>(count_ - first, 0, static_cast<int64_t>(out.size()))));
  return readZeroFilled(fs_, file_.fd(), out.data(), out.size() * sizeof(Command),
                     first * static_cast<int64_t>(sizeof(Command)));
}

}  // namespace zuta
