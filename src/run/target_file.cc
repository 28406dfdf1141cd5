#include "run/target_file.h"

#include <cerrno>
#include <unistd.h>

namespace zuta {

TargetFile::TargetFile(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
  // lseek rather than fstat: it also gives the size of a block device.
  off_t end = ::lseek(read_fd_, 0, SEEK_END);
  original_size_ = end < 0 ? 0 : end;
}

void TargetFile::writeByte(uint8_t byte) {
  if (keep_prior_) rememberPrior(position_);
  if (runs_.empty() || runs_.back().offset + static_cast<int64_t>(runs_.back().length) != position_) {
    runs_.push_back({position_, 0});
  }
  pending_.push_back(static_cast<char>(byte));
  ++runs_.back().length;
  ++position_;
}

// The extent with the greatest start at or below offset, or prior_.end(); sequential
// writes find it at the last extent without a search.
TargetFile::PriorMap::iterator TargetFile::findExtent(int64_t offset) {
  auto it = last_extent_;
  if (it != prior_.end() && it->first <= offset) {
    auto after = std::next(it);
    if (after == prior_.end() || after->first > offset) return it;
  }
  it = prior_.upper_bound(offset);
  return it == prior_.begin() ? prior_.end() : std::prev(it);
}

void TargetFile::rememberPrior(int64_t offset) {
  if (offset < 0 || offset >= original_size_) return;
  auto it = findExtent(offset);
  if (it != prior_.end()) {
    int64_t end = it->first + static_cast<int64_t>(it->second.size());
    if (offset < end) {
      last_extent_ = it;
      return;  // written before in this run: the first write's prior stands
    }
    if (offset == end) {
      // No extent starts at offset, so this one can grow over it.
      it->second.push_back(static_cast<char>(diskByte(offset)));
      last_extent_ = it;
      return;
    }
  }
  last_extent_ = prior_.emplace(offset, std::string(1, static_cast<char>(diskByte(offset)))).first;
}

int TargetFile::priorByte(int64_t offset) {
  if (offset < 0 || offset >= original_size_) return -1;
  if (keep_prior_) {
    auto it = findExtent(offset);
    if (it != prior_.end() && offset - it->first < static_cast<int64_t>(it->second.size())) {
      last_extent_ = it;
      return static_cast<unsigned char>(it->second[static_cast<std::size_t>(offset - it->first)]);
    }
  }
  return diskByte(offset);
}

// A position this run has not written yet still holds its pre-run byte on disk, so a
// cached block stays good for every position that priorByte() takes from it.
int TargetFile::diskByte(int64_t offset) {
  if (block_offset_ < 0 || offset < block_offset_ ||
      offset >= block_offset_ + static_cast<int64_t>(block_length_)) {
    int64_t start = offset - offset % static_cast<int64_t>(kBlockSize);
    ssize_t n;
    do {
      n = ::pread(read_fd_, block_, kBlockSize, start);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_failed_ = true;
      block_offset_ = -1;
      return -1;
    }
    block_offset_ = start;
    block_length_ = static_cast<std::size_t>(n);
    if (offset >= block_offset_ + static_cast<int64_t>(block_length_)) return -1;
  }
  return block_[offset - block_offset_];
}

bool TargetFile::flush() {
  if (write_failed_) return false;
  const char* bytes = pending_.data();
  for (const Run& run : runs_) {
    std::size_t done = 0;
    while (done < run.length) {
      ssize_t n = ::pwrite(write_fd_, bytes + done, run.length - done,
                           run.offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed_ = true;
        discardPending();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    bytes += run.length;
  }
  discardPending();
  return true;
}

void TargetFile::discardPending() {
  pending_.clear();
  runs_.clear();
}

}  // namespace zuta
