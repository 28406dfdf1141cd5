#include "script/undo_writer.h"

#include <cerrno>
#include <charconv>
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

void UndoWriter::startSet(int32_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  pending_ += "@st";
  pending_.append(digits, end);
  pending_.push_back('\n');
}

void UndoWriter::skipped() { pending_ += "@sk\n"; }

void UndoWriter::beforeByte() {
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
}

void UndoWriter::listBegun() {
  pending_ += "@hx[";
  list_bytes_ = 0;
}

void UndoWriter::beforeListByte() {
  static constexpr char kHex[] = "0123456789abcdef";
  if (list_bytes_ == kMaxUndoListBytes) {
    // A longer entry could not be read back; go on in a further entry.
    pending_ += "]\n@hx[";
    list_bytes_ = 0;
  }
  // A position past the pre-run end gives -1, recorded as ff.
  auto prior = static_cast<uint8_t>(target_->priorByte(target_->position()));
  pending_.push_back(kHex[prior >> 4]);
  pending_.push_back(kHex[prior & 0xf]);
  ++list_bytes_;
}

void UndoWriter::listEnded() { pending_ += "]\n"; }

void UndoWriter::ended() { pending_ += "@nd\n"; }

bool UndoWriter::sync() {
  if (failed_) return false;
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
  pending_.clear();
  // EINVAL: the file (a pipe, a character device) cannot be synced; there is nothing more to do.
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    failed_ = true;
    return false;
  }
  return true;
}

}  // namespace zuta
