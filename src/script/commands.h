// How a command text is read: which command its first bytes name, and the decimal
// number that start and byte commands hold. The interpreter and zuta-check's warnings
// read texts with these, so that they never disagree on what a text is.
#ifndef ZUTA_SCRIPT_COMMANDS_H_
#define ZUTA_SCRIPT_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zuta {

enum class Command { kNone, kStart, kSkip, kByte, kHexList, kTextList, kEnd };

// The command a text starts with, in lower case with nothing in front; every command
// differs from the others in its first two bytes, so at most one matches. A byte command
// is two decimal digits.
Command commandOf(std::string_view text);

// True for the commands that write bytes.
inline bool writesBytes(Command command) {
  return command == Command::kByte || command == Command::kHexList || command == Command::kTextList;
}

// A number as a start or byte command holds it: white space, an optional sign, decimal
// digits. sign and digits are where the sign (or the digits, when there is none) and the
// digits begin, end where the digits end; value wraps in 32-bit two's complement, and no
// digits read as 0.
struct NumberText {
  std::size_t sign;
  std::size_t digits;
  std::size_t end;
  int32_t value;
};
NumberText scanNumber(std::string_view text);
inline int32_t readNumber(std::string_view text) { return scanNumber(text).value; }

}  // namespace zuta

#endif  // ZUTA_SCRIPT_COMMANDS_H_
