#include "tools/check_store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace zuta {
namespace {

// Reads length bytes at offset of a temporary file; what lies past its end was never
// written and reads as zeros, as the rest of the sparse file does.
Status readZeroFilled(File& file, void* out, std::size_t length, int64_t offset) {
  std::size_t got = 0;
  if (Status read = readFully(file, out, length, offset, &got); !read.ok()) return read;
  std::memset(static_cast<char*>(out) + got, 0, length - got);
  return {};
}

}  // namespace

Status WrittenBytes::open() {
  if (Status opened = fs_.openTemporary(&values_file_); !opened.ok()) return opened;
  if (Status opened = fs_.openTemporary(&marks_file_); !opened.ok()) return opened;
  values_.emplace(*values_file_, 0);
  marks_.emplace(*marks_file_, 0);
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

Status WrittenBytes::flush() {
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

Status WrittenBytes::readBlock(int64_t offset, unsigned char* marks, unsigned char* values) {
  // Parts of the files never written read as zeros: no mark.
  std::fill_n(marks, kBlockSize, 0);
  if (Status got = readZeroFilled(*marks_file_, marks, kBlockSize, offset); !got.ok()) return got;
  return readZeroFilled(*values_file_, values, kBlockSize, offset);
}

Status CommandLog::open() { return fs_.openTemporary(&file_); }

void CommandLog::append(int64_t start, int64_t length) {
  pending_.push_back({start, length});
  ++count_;
  if (pending_.size() >= kFlushCommands) flush();
}

Status CommandLog::flush() {
  if (!status_.ok() || pending_.empty()) return status_;
  auto bytes = pending_.size() * sizeof(Command);
  status_ = writeFully(*file_, pending_.data(), bytes, written_ * static_cast<int64_t>(sizeof(Command)));
  written_ += static_cast<int64_t>(pending_.size());
  pending_.clear();
  return status_;
}

Status CommandLog::read(int64_t first, std::vector<Command>& out) {
  out.resize(static_cast<std::size_t>(std::clamp<int64_t>(count_ - first, 0, static_cast<int64_t>(out.size()))));
  return readZeroFilled(*file_, out.data(), out.size() * sizeof(Command), first * static_cast<int64_t>(sizeof(Command)));
}

}  // namespace zuta
