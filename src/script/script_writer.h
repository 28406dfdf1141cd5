// Writes the entries of the script format: the one place that spells them, for the undo
// writer and for zuta-diff.
#ifndef ZUTA_SCRIPT_SCRIPT_WRITER_H_
#define ZUTA_SCRIPT_SCRIPT_WRITER_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "script/hex.h"
#include "script/script_format.h"

namespace zuta {

// Appends entries to the end of a string its owner keeps, one line each (\n below stands
// for the platform's line end, kLineEnd):
//
//   undoHeader(NAME)                    ZUTA 1.2 unpatch file for NAME\n
//   start(N)                            @stN\n
//   skip()                              @sk\n
//   byte(V), or byteBegin() V byteEnd()  @V\n (V: byteValue or noByteValue)
//   listBegin() D listBreak() D listEnd()  @hx[D]\n@hx[D]\n (D: listBytes or listDigits)
//   end()                               @nd\n
//
// A byte entry's value and a list's digits may be appended at once (byte, listBytes) or
// left out and written later, by the static helpers, into a copy of the text: the undo
// writer leaves holes there for bytes it reads afterwards. The writer keeps no state but
// the string: the caller counts a list's bytes and breaks the list before a longer entry
// would not read back (kMaxUndoListBytes). Every call only appends, and none allocates
// beyond the string's growth; all but undoHeader are inline, since a run appends
// millions of entries.
class ScriptWriter {
 private:
  // The forms, each made of the marker, a command of the format and what follows it.
  // Each form is followed by the line end.
  static constexpr std::string_view kStart = "@st";
  static constexpr std::string_view kSkip = "@sk";
  static constexpr std::string_view kListOpen = "@hx[";
  static constexpr std::string_view kListClose = "]";
  static constexpr std::string_view kEnd = "@nd";
  static_assert(kStart[0] == kCommandMarker && kStart.substr(1) == kStartCommand);
  static_assert(kSkip[0] == kCommandMarker && kSkip.substr(1) == kSkipCommand);
  static_assert(kListOpen[0] == kCommandMarker && kListOpen.substr(1, 2) == kHexListCommand &&
                kListOpen.size() == kListBodyStart + 1);
  static_assert(kListClose[0] == kListEnd);
  static_assert(kEnd[0] == kCommandMarker && kEnd.substr(1) == kEndCommand);

 public:
  // The most characters a byte entry's value takes.
  static constexpr std::size_t kMaxByteValue = 3;
  // What a list's opening and closing add to its digits.
  static constexpr std::size_t kListFrameSize = kListOpen.size() + kListClose.size() + kLineEnd.size();

  // Borrows text, which must outlive the writer.
  explicit ScriptWriter(std::string& text) : text_(text) {}

  // The line that names the file an undo file was made for (see undo_header.h).
  void undoHeader(std::string_view target_name);

  void start(int64_t position) {
    char digits[kMaxStartDigits];
    text_ += kStart;
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, position).ptr);
    text_ += kLineEnd;
  }
  // The size of start(position)'s entry.
  static std::size_t startSize(int64_t position) {
    char digits[kMaxStartDigits];
    auto count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, position).ptr - digits);
    return kStart.size() + count + kLineEnd.size();
  }

  void skip() {
    text_ += kSkip;
    text_ += kLineEnd;
  }

  void byteBegin() { text_.push_back(kCommandMarker); }
  void byteEnd() { text_ += kLineEnd; }
  void byte(uint8_t value) {
    char digits[kMaxByteValue];
    byteBegin();
    text_.append(digits, byteValue(value, digits));
    byteEnd();
  }
  // Writes a byte entry's value at out: at least two decimal digits ("07", "65", "200");
  // returns the end of what it wrote.
  static char* byteValue(uint8_t value, char* out) {
    if (value < 10) *out++ = '0';
    return std::to_chars(out, out + 3, value).ptr;
  }
  // Writes the value of a byte entry that writes nothing, "-01", at out.
  static char* noByteValue(char* out) {
    out[0] = '-';
    out[1] = '0';
    out[2] = '1';
    return out + 3;
  }

  void listBegin() { text_ += kListOpen; }
  // Ends the list entry and goes on in a further one.
  void listBreak() {
    listEnd();
    listBegin();
  }
  void listEnd() {
    text_ += kListClose;
    text_ += kLineEnd;
  }
  void listBytes(const unsigned char* bytes, std::size_t count) {
    std::size_t at = text_.size();
    text_.resize(at + 2 * count);
    listDigits(bytes, count, text_.data() + at);
  }
  // Writes the 2 * count digits of count list bytes at out; returns the end of them.
  static char* listDigits(const unsigned char* bytes, std::size_t count, char* out) {
    return encodeHex(bytes, count, out);
  }

  void end() {
    text_ += kEnd;
    text_ += kLineEnd;
  }

 private:
  static constexpr std::size_t kMaxStartDigits = 20;  // "-9223372036854775808"

  std::string& text_;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_SCRIPT_WRITER_H_
