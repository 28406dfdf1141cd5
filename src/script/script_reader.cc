#include "script/script_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuta {

bool ScriptReader::fill() {
  if (begin_ < end_) return true;
  while (!at_end_) {
    IoResult n = file_.read(buffer_, kBufferSize);
    if (n.error == EINTR) continue;
    if (!n.ok()) read_error_ = n.error;
    if (!n.ok() || n.value == 0) {
      at_end_ = true;
      break;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n.value);
    bytes_read_ += n.value;
    if (ending_ == Ending::kAtFirstNul) {
      if (const void* nul = std::memchr(buffer_, '\0', end_)) {
        // Nothing from the NUL on is read: the file ends there.
        end_ = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer_);
        at_end_ = true;
        if (end_ == 0) break;
      }
    }
    return true;
  }
  return false;
}

bool ScriptReader::findFirstCommand() {
  while (fill()) {
    const void* at = std::memchr(buffer_ + begin_, kCommandMarker, end_ - begin_);
    const char* stop = at != nullptr ? static_cast<const char*>(at) : buffer_ + end_;
    if (count_lines_) line_ += std::count(static_cast<const char*>(buffer_ + begin_), stop, '\n');
    if (at != nullptr) {
      begin_ = static_cast<std::size_t>(stop - buffer_) + 1;
      return true;
    }
    begin_ = end_;
  }
  return false;
}

ScriptReader::Outcome ScriptReader::next() {
  length_ = 0;
  text_line_ = line_;
  text_ends_file_ = false;
  if (!fill()) return read_error_ != 0 ? Outcome::kReadError : Outcome::kEndOfInput;
  // The first byte belongs to the text whatever it is, even an "@".
  text_[length_++] = buffer_[begin_++];
  for (;;) {
    if (!fill()) {
      // A text cut by a read error may not be whole: it is not handed on.
      if (read_error_ != 0) return Outcome::kReadError;
      text_ends_file_ = true;
      break;
    }
    const char* from = buffer_ + begin_;
    std::size_t available = end_ - begin_;
    const void* at = std::memchr(from, kCommandMarker, available);
    std::size_t run = at ? static_cast<std::size_t>(static_cast<const char*>(at) - from) : available;
    if (length_ + run > kMaxCommandText) {
      // An end command is whole once its two letters are there, and what follows it is
      // never read: a trailer longer than a command text ends the script all the same.
      std::size_t fits = kMaxCommandText - length_;
      std::memcpy(text_ + length_, from, fits);
      length_ += fits;
      if (!std::string_view(text_, length_).starts_with(kEndCommand)) return Outcome::kTooLong;
      begin_ += fits;
      break;
    }
    std::memcpy(text_ + length_, from, run);
    length_ += run;
    begin_ += run;
    if (at != nullptr) {
      ++begin_;  // the "@" opens the next text and belongs to none
      break;
    }
  }
  text_[length_] = '\0';
  if (count_lines_) line_ += std::count(text_, text_ + length_, '\n');
  return Outcome::kText;
}

}  // namespace zuta
