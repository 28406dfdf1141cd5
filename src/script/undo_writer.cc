#include "script/undo_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "script/script_format.h"

namespace zuta {

UndoWriter::UndoWriter(int fd, TargetFile* target, std::string_view target_name)
    : fd_(fd), target_(target) {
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
  int prior = target_->priorByte(target_->position());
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

bool UndoWriter::fillHoles() {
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
  target_->priorBytes(spans_);
  if (target_->readFailed()) return false;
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
  return true;
}

bool UndoWriter::writeOut() {
  if (failed_) return false;
  // A prior byte that could not be read would make a wrong entry: write none.
  if (!fillHoles()) {
    failed_ = true;
    return false;
  }
  std::size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Starts writing these entries to disk now, so that the next sync finds less to wait for.
  ::posix_fadvise(fd_, written_, static_cast<off_t>(done), POSIX_FADV_DONTNEED);
  written_ += static_cast<off_t>(done);
  pending_.clear();
  return true;
}

void UndoWriter::entryEnded() {
  if (pending_.size() >= kWriteOutBytes) writeOut();
}

bool UndoWriter::sync() {
  if (!writeOut()) return false;
  // The entries and the file's length are what must last; the file's times need not.
  // EINVAL: the file (a pipe, a character device) cannot be synced; there is nothing more to do.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace zuta
