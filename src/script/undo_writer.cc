#include "script/undo_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "script/script_format.h"

namespace zuta {

UndoWriter::UndoWriter(FileSystem& fs, int fd, TargetFile* target, std::string_view target_name)
    : fs_(fs), fd_(fd), target_(target) {
  pending_ = kUndoHeader;
  // An "@" in the name would start a command when the undo file is applied.
  for (char c : target_name) pending_.push_back(c == kCommandMarker ? '?' : c);
  pending_.push_back('\n');
}

void UndoWriter::openHole(int64_t at) {
  holes_.push_back({pending_.size(), at, 0});
  hole_base_ = list_bytes_;
  in_hole_ = true;
}

void UndoWriter::closeHole() {
  if (!in_hole_) return;
  in_hole_ = false;
  std::size_t count = list_bytes_ - hole_base_;
  if (count == 0) {
    holes_.pop_back();
    return;
  }
  holes_.back().count = count;
  pending_.append(2 * count, '\0');
}

void UndoWriter::startSet(int32_t value) {
  closeHole();
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  pending_ += "@st";
  pending_.append(digits, end);
  pending_.push_back('\n');
  entryEnded();
}

void UndoWriter::skipped() {
  closeHole();
  pending_ += "@sk\n";
  entryEnded();
}

void UndoWriter::beforeByte() {
  closeHole();
  int prior = -1;
  if (FileStatus read = target_->priorByte(target_->position(), &prior); !read.ok() && status_.ok()) status_ = read;
  pending_.push_back(kCommandMarker);
  if (prior < 0) {
    pending_ += "-01";  // no command: applying the entry writes nothing there
  } else {
    if (prior < 10) pending_.push_back('0');
    char digits[4];
    pending_.append(digits, std::to_chars(digits, digits + sizeof digits, prior).ptr);
  }
  pending_.push_back('\n');
  entryEnded();
}

void UndoWriter::listBegun() {
  closeHole();
  pending_ += "@hx[";
  list_bytes_ = 0;
}

void UndoWriter::beforeListBytes(std::size_t count) {
  int64_t at = target_->position();
  while (count > 0) {
    if (!in_hole_ || list_bytes_ == kMaxUndoListBytes) beginListPart(at);
    std::size_t n = std::min(count, kMaxUndoListBytes - list_bytes_);
    list_bytes_ += n;
    at += static_cast<int64_t>(n);
    count -= n;
  }
}

void UndoWriter::beginListPart(int64_t at) {
  if (list_bytes_ == kMaxUndoListBytes) {
    // A longer entry could not be read back; go on in a further entry.
    closeHole();
    pending_ += "]\n@hx[";
    list_bytes_ = 0;
  }
  if (!in_hole_) openHole(at);
}

void UndoWriter::listEnded() {
  closeHole();
  pending_ += "]\n";
  entryEnded();
}

void UndoWriter::ended() {
  closeHole();
  pending_ += "@nd\n";
  entryEnded();
}

FileStatus UndoWriter::fillHoles() {
  closeHole();
  std::size_t total = 0;
  for (const Hole& hole : holes_) total += hole.count;
  priors_.resize(total);
  spans_.clear();
  std::size_t at = 0;
  for (const Hole& hole : holes_) {
    spans_.push_back({hole.offset, hole.count, priors_.data() + at});
    at += hole.count;
  }
  if (FileStatus read = target_->priorBytes(spans_); !read.ok()) return read;
  // A position past the pre-run end gives 0xff, recorded as ff. Plain arithmetic on
  // locals, so that the compiler can turn the loop into vector code.
  auto digit = [](unsigned nibble) { return static_cast<char>('0' + nibble + 39 * (nibble > 9)); };
  const unsigned char* prior = priors_.data();
  for (const Hole& hole : holes_) {
    char* text = pending_.data() + hole.at;
    const std::size_t count = hole.count;
    for (std::size_t i = 0; i < count; ++i) {
      text[2 * i] = digit(prior[i] >> 4u);
      text[2 * i + 1] = digit(prior[i] & 0xfu);
    }
    prior += count;
  }
  holes_.clear();
  return {};
}

FileStatus UndoWriter::writeOut() {
  // A prior byte that could not be read would make a wrong entry: write none.
  if (status_.ok()) status_ = fillHoles();
  if (!status_.ok()) return status_;
  IoResult written = appendAll(fs_, fd_, pending_.data(), pending_.size());
  if (!written.ok()) {
    status_ = FileStatus::writeFailed(FileStatus::File::kUndo, written.error);
    return status_;
  }
  // Starts writing these entries to disk now, so that the next sync finds less to wait for.
  fs_.dropCache(fd_, written_, written.value);
  written_ += static_cast<off_t>(written.value);
  pending_.clear();
  return {};
}

void UndoWriter::entryEnded() {
  if (pending_.size() >= kWriteOutBytes) writeOut();
}

FileStatus UndoWriter::sync() {
  if (FileStatus written = writeOut(); !written.ok()) return written;
  // The entries and the file's length are what must last; the file's times need not.
  // EINVAL: the file (a pipe, a character device) cannot be synced; there is nothing more
  // to do. EINTR: interrupted before it was done, so it is asked again.
  IoResult synced;
  do {
    synced = fs_.fdatasync(fd_);
  } while (synced.error == EINTR);
  if (!synced.ok() && synced.error != EINVAL) status_ = FileStatus::writeFailed(FileStatus::File::kUndo, synced.error);
  return status_;
}

}  // namespace zuta
