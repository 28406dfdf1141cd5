#include "run/undo_writer.h"

#include <algorithm>
#include <cerrno>

#include "script/script_format.h"
#include "script/script_writer.h"

namespace zuta {

UndoWriter::UndoWriter(FileSystem& fs, int fd, PriorReader& prior, std::string_view target_name)
    : fs_(fs), fd_(fd), prior_(prior) {
  writer().undoHeader(target_name);
}

void UndoWriter::startSet(int32_t value) {
  writer().start(value);
  entryEnded();
}

void UndoWriter::skipped(int64_t) {
  writer().skip();
  entryEnded();
}

void UndoWriter::beforeByte(int64_t position, uint8_t) {
  writer().byteBegin();
  holes_.push_back({position, static_cast<uint32_t>(text_.size()), 1, true});
  hole_bytes_ += ScriptWriter::kMaxByteValue;
  writer().byteEnd();
  entryEnded();
}

void UndoWriter::listBegun(int64_t) {
  writer().listBegin();
  list_bytes_ = 0;
}

void UndoWriter::beforeListBytes(int64_t position, const uint8_t*, std::size_t count) {
  while (count > 0) {
    if (list_bytes_ == kMaxUndoListBytes) {
      // A longer entry could not be read back; go on in a further entry.
      writer().listBreak();
      list_bytes_ = 0;
    }
    std::size_t n = std::min(count, kMaxUndoListBytes - list_bytes_);
    holes_.push_back({position, static_cast<uint32_t>(text_.size()), static_cast<uint16_t>(n), false});
    hole_bytes_ += 2 * n;
    list_bytes_ += n;
    position += static_cast<int64_t>(n);
    count -= n;
  }
}

void UndoWriter::listEnded() {
  writer().listEnd();
  entryEnded();
}

void UndoWriter::ended() {
  writer().end();
  entryEnded();
}

void UndoWriter::entryEnded() {
  if (text_.size() + hole_bytes_ >= kWriteOutBytes && status_.ok()) status_ = writeOut(/*syncing=*/false);
}

FileStatus UndoWriter::writeOut(bool syncing) {
  std::size_t total = 0;
  for (const Hole& hole : holes_) total += hole.count;
  priors_.resize(total);
  spans_.clear();
  std::size_t at = 0;
  for (const Hole& hole : holes_) {
    spans_.push_back({hole.offset, hole.count, priors_.data() + at});
    at += hole.count;
  }
  // A prior byte that could not be read would make a wrong entry: write none.
  if (FileStatus read = prior_.read(spans_); !read.ok()) return read;

  // The entries are put together a piece at a time, so that they need not all be in
  // memory twice.
  constexpr std::size_t kPiece = 1 << 20;
  out_.clear();
  std::size_t copied = 0;
  const unsigned char* prior = priors_.data();
  for (const Hole& hole : holes_) {
    out_.append(text_, copied, hole.at - copied);
    copied = hole.at;
    std::size_t length = out_.size();
    out_.resize(length + (hole.decimal ? ScriptWriter::kMaxByteValue : 2 * std::size_t{hole.count}));
    char* out = out_.data() + length;
    if (!hole.decimal) {
      // A position past the pre-run end gives 0xff, recorded as ff.
      out = ScriptWriter::listDigits(prior, hole.count, out);
    } else if (hole.offset >= prior_.originalSize()) {
      out = ScriptWriter::noByteValue(out);  // no command: applying the entry writes nothing there
    } else {
      out = ScriptWriter::byteValue(*prior, out);
    }
    out_.resize(static_cast<std::size_t>(out - out_.data()));
    prior += hole.count;
    if (out_.size() >= kPiece) {
      if (FileStatus drained = drain(); !drained.ok()) return drained;
    }
  }
  out_.append(text_, copied);
  if (FileStatus drained = drain(/*start_writing=*/!syncing); !drained.ok()) return drained;
  text_.clear();
  holes_.clear();
  hole_bytes_ = 0;
  return {};
}

FileStatus UndoWriter::drain(bool start_writing) {
  IoResult written = appendAll(fs_, fd_, out_.data(), out_.size());
  if (!written.ok()) return FileStatus::writeFailed(FileStatus::File::kUndo, written.error);
  // Starts writing these entries to disk now, so that the next sync finds less to wait for.
  if (start_writing) fs_.dropCache(fd_, written_, written.value);
  written_ += written.value;
  out_.clear();
  return {};
}

FileStatus UndoWriter::writeWaiting() {
  if (status_.ok()) status_ = writeOut(/*syncing=*/true);
  return status_;
}

FileStatus UndoWriter::syncWritten() const {
  // The entries and the file's length are what must last; the file's times need not.
  // EINVAL: the file (a pipe, a character device) cannot be synced; there is nothing more
  // to do. EINTR: interrupted before it was done, so it is asked again.
  IoResult synced;
  do {
    synced = fs_.fdatasync(fd_);
  } while (synced.error == EINTR);
  if (!synced.ok() && synced.error != EINVAL) return FileStatus::writeFailed(FileStatus::File::kUndo, synced.error);
  return {};
}

FileStatus UndoWriter::sync() {
  if (FileStatus written = writeWaiting(); !written.ok()) return written;
  status_ = syncWritten();
  return status_;
}

}  // namespace zuta
