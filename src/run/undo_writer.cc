#include "run/undo_writer.h"

#include <algorithm>

#include "script/script_format.h"
#include "script/script_writer.h"

namespace zuta {

UndoWriter::UndoWriter(File& undo, int64_t original_size, std::string_view target_name)
    : undo_(undo), original_size_(original_size) {
  ScriptWriter(text_).undoHeader(target_name);
}

void UndoWriter::start(int32_t value) { ScriptWriter(text_).start(value); }

void UndoWriter::skip() { ScriptWriter(text_).skip(); }

void UndoWriter::byteEntry(int64_t position) {
  ScriptWriter writer(text_);
  writer.byteBegin();
  holes_.push_back({position, static_cast<uint32_t>(text_.size()), 1, true});
  hole_bytes_ += ScriptWriter::kMaxByteValue;
  writer.byteEnd();
}

void UndoWriter::listBegin() {
  ScriptWriter(text_).listBegin();
  in_list_ = true;
  list_bytes_ = 0;
}

void UndoWriter::listBytes(int64_t position, std::size_t count) {
  while (count > 0) {
    if (list_bytes_ == kMaxUndoListBytes) {
      // A longer entry could not be read back; go on in a further entry.
      ScriptWriter(text_).listBreak();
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

void UndoWriter::listEnd() {
  ScriptWriter(text_).listEnd();
  in_list_ = false;
}

void UndoWriter::end() { ScriptWriter(text_).end(); }

std::vector<OriginalReader::Span>& UndoWriter::wanted() {
  std::size_t total = 0;
  for (const Hole& hole : holes_) total += hole.count;
  originals_.resize(total);
  spans_.clear();
  std::size_t at = 0;
  for (const Hole& hole : holes_) {
    spans_.push_back({hole.offset, hole.count, originals_.data() + at});
    at += hole.count;
  }
  return spans_;
}

Status UndoWriter::writeOut() {
  // An open list's entry ends here and goes on in a further one after the write.
  if (in_list_) ScriptWriter(text_).listEnd();
  // The entries are put together a piece at a time, so that they need not all be in
  // memory twice.
  constexpr std::size_t kPiece = 1 << 20;
  out_.clear();
  std::size_t copied = 0;
  const unsigned char* original = originals_.data();
  for (const Hole& hole : holes_) {
    out_.append(text_, copied, hole.at - copied);
    copied = hole.at;
    std::size_t length = out_.size();
    out_.resize(length + (hole.decimal ? ScriptWriter::kMaxByteValue : 2 * std::size_t{hole.count}));
    char* out = out_.data() + length;
    if (!hole.decimal) {
      // A position past the original end gives 0xff, recorded as ff.
      out = ScriptWriter::listDigits(original, hole.count, out);
    } else if (hole.offset >= original_size_) {
      out = ScriptWriter::noByteValue(out);  // no command: applying the entry writes nothing there
    } else {
      out = ScriptWriter::byteValue(*original, out);
    }
    out_.resize(static_cast<std::size_t>(out - out_.data()));
    original += hole.count;
    if (out_.size() >= kPiece) {
      if (Status drained = drain(/*start_writing=*/true); !drained.ok()) return drained;
    }
  }
  out_.append(text_, copied);
  // A sync follows at once: nothing is gained by starting the writing earlier.
  if (Status drained = drain(/*start_writing=*/false); !drained.ok()) return drained;
  text_.clear();
  holes_.clear();
  hole_bytes_ = 0;
  if (in_list_) {
    ScriptWriter(text_).listBegin();
    list_bytes_ = 0;
  }
  return {};
}

Status UndoWriter::drain(bool start_writing) {
  if (Status written = appendFully(undo_, out_.data(), out_.size()); !written.ok()) return written;
  // Starts writing these entries to disk now, so that the next sync finds less to wait for.
  if (start_writing) undo_.dropCache(written_, static_cast<int64_t>(out_.size()));
  written_ += static_cast<int64_t>(out_.size());
  out_.clear();
  return {};
}

}  // namespace zuta
