// Splits a patch file into command texts, one per call.
#ifndef ZUTA_SCRIPT_SCRIPT_READER_H_
#define ZUTA_SCRIPT_SCRIPT_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/file.h"
#include "script/script_format.h"

namespace zuta {

class ScriptReader {
 public:
  enum class Outcome {
    kText,        // text() holds the next command text
    kEndOfInput,  // the file ended before the first byte of a text
    kTooLong,     // the text reached kMaxCommandText + 1 bytes
    kReadError,   // the file could not be read on: readError() says why
  };

  static constexpr std::string_view kNoCommandMessage =
      "KEB file error: ZUTA commands start with '@'..\n None were found.\n";
  static constexpr std::string_view kTooLongMessage =
      "KEB file error: command line was longer than 4096 bytes.\n";
  static constexpr std::string_view kPrematureEndMessage =
      "KEB file error: premature end of file.\n";

  // How the file ends.
  enum class Ending {
    kAtEndOfFile,  // every byte is read, NUL as any other
    kAtFirstNul,   // its first NUL byte ends it, as if the file ended there: an undo file
                   // holds none, and a part of one that a crash left unwritten reads as NULs
  };

  // Borrows file, a patch file positioned at its start. A read error is never taken for
  // the end of the file: it ends the reading with kReadError.
  // count_lines: textLine() is wanted, which costs a pass over every text.
  explicit ScriptReader(File& file, Ending ending = Ending::kAtEndOfFile, bool count_lines = false)
      : file_(file), ending_(ending), count_lines_(count_lines) {}
  ScriptReader(const ScriptReader&) = delete;
  ScriptReader& operator=(const ScriptReader&) = delete;

  // Skips the preamble; true once an "@" has been consumed, false at the end of the file
  // or on a read error (then readError() is set).
  bool findFirstCommand();

  // Reads the text that the last consumed "@" opens, up to and consuming the next "@".
  Outcome next();

  // The text delivered by the last next() that returned kText; valid until the next call.
  std::string_view text() const { return {text_, length_}; }
  // True when that text was ended by the end of the file (or its first NUL, where that
  // ends it) rather than by an "@".
  bool textEndsFile() const { return text_ends_file_; }
  // The errno of the read that failed, or 0.
  int readError() const { return read_error_; }
  // The line, from 1, of the "@" that opened that text, when counting lines.
  int64_t textLine() const { return text_line_; }
  // The bytes read from the file so far.
  int64_t bytesRead() const { return bytes_read_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // Makes at least one unread byte available; false at the end of the file.
  bool fill();

  File& file_;
  Ending ending_;
  bool count_lines_;
  bool at_end_ = false;
  bool text_ends_file_ = false;
  int read_error_ = 0;
  std::size_t begin_ = 0;  // next unread byte of buffer_
  std::size_t end_ = 0;    // one past the last valid byte of buffer_
  std::size_t length_ = 0;
  int64_t line_ = 1;  // the line of the next unread byte
  int64_t bytes_read_ = 0;
  int64_t text_line_ = 1;
  char buffer_[kBufferSize];
  char text_[kMaxCommandText + 1];
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_SCRIPT_READER_H_
