/*
 * Finds what a patch script's format accepts in silence though it may not be what was meant.
 * seen() passes a command text to warningFor(), which judges a command by its own number or list
 * opener and other text by how near it comes to a command. preamble() checks the first line
 * against the names of patch and target. Warnings leave through warnAt() to the callback given at
 * construction. The one state that changes is target_state_, emptied once told.
 */
#include "tools/script_warnings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include "run/undo_names.h"
#include "script/commands.h"
#include "script/script_format.h"
#include "script/undo_header.h"

namespace zuta {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text's first bytes as the user wrote them, for a message: a few printable bytes.
std::string shown(std::string_view text, std::size_t length) {
  std::string out;
  for (char c : text.substr(0, std::min(length, text.size()))) {
    // An unprintable byte becomes '?', which keeps control bytes out of the message; the cast is
    // needed because isprint takes no negative char.
    out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  }
  return out;
}

constexpr std::array<std::string_view, 5> kCommands = {kStartCommand, kSkipCommand, kHexListCommand,
                                                       kTextListCommand, kEndCommand};

// The command text would be, in lowercase, or empty.
std::string_view commandIgnoringCase(std::string_view text) {
  // Only the start of text is compared, so "ST10" gives kStartCommand whatever follows it.
  for (std::string_view command : kCommands) {
    if (text.size() < command.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < command.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(text[i])) == command[i];
    }
    if (same) return command;
  }
  return {};
}

std::string startWarning(std::string_view text) {
  std::string_view rest = text.substr(kStartCommand.size());
  NumberText number = scanNumber(rest);
  std::size_t i = number.end;
  int32_t value = number.value;
  if (i == number.digits) return "start command with no number: it reads as 0";
  // "@st1,024" and "@st1.5" read as 1: a separator is no part of a number.
  bool separator = i + 1 < rest.size() && (rest[i] == ',' || rest[i] == '.') && isDigit(rest[i + 1]);
  // A separator counts only with a digit after it, so "st10." passes while "st1.5" is told.
  if (i < rest.size() && (isLetter(rest[i]) || separator)) {
    return "start number stops at '" + std::string(1, rest[i]) + "': it reads as " + std::to_string(value);
  }
  std::string_view written_text = rest.substr(number.sign, i - number.sign);
  // The value as written, when it fits 64 bits, against what 32 bits make of it.
  std::string_view magnitude = rest.substr(number.digits, i - number.digits);
  while (magnitude.size() > 1 && magnitude[0] == '0') magnitude.remove_prefix(1);
  // With the zeros gone, more than 10 digits is past 32 bits for certain, and stoll, which throws
  // on overflow, is not given them. Shorter ones are compared: 4294967297 has 10 digits and
  // differs from its 32-bit value 1, so it is told.
  bool wraps = magnitude.size() > 10;
  if (!wraps) {
    int64_t written = std::stoll(std::string(magnitude));
    if (rest[number.sign] == '-') written = -written;
    wraps = written != value;
  }
  if (wraps) return "start value " + std::string(written_text) + " wraps at 32 bits to " + std::to_string(value);
  return {};
}

std::string byteWarning(std::string_view text) {
  NumberText number = scanNumber(text);
  std::string_view digits = text.substr(0, number.end);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // The length test keeps stoi from overflowing. "0255" is cut to 255 and passes; 256 is told as
  // writing 0, its low 8 bits.
  if (digits.size() <= 3 && std::stoi(std::string(digits)) <= 255) return {};
  return "byte value " + std::string(digits) + " is over 255: it writes " +
         std::to_string(static_cast<uint8_t>(number.value));
}

}  // namespace

std::string ScriptWarnings::warningFor(std::string_view text) {
  if (text.empty()) return {};
  // A doubled "@": the second begins the text, which is then no command.
  if (text[0] == kCommandMarker) return "a doubled '@' ('@@'): the text after it is no command and is ignored";
  switch (commandOf(text)) {
    case Command::kStart:
      return startWarning(text);
    case Command::kHexList:
      if (text.size() > 2 && text[2] != '[') return "hex list opened by '" + shown(text.substr(2), 1) + "' instead of '['";
      return {};
    case Command::kByte:
      return byteWarning(text);
    case Command::kSkip:
    case Command::kTextList:
    case Command::kEnd:
      return {};
    case Command::kNone:
      break;
  }
  // commandOf() found no command, so a digit here lacks its second: for "5" the message offers
  // '05'.
  if (isDigit(text[0])) {
    return "'" + shown(text, 1) + "' is no byte command: a byte takes two digits ('0" + shown(text, 1) + "')";
  }
  if (std::string_view command = commandIgnoringCase(text); !command.empty()) {
    return "'" + shown(text, command.size()) + "' is no command: commands are lowercase ('" + std::string(command) +
           "')";
  }
  std::size_t blanks = 0;
  while (blanks < text.size() && isSpace(text[blanks])) ++blanks;
  if (blanks > 0) {
    std::string_view rest = text.substr(blanks);
    std::string_view command = commandIgnoringCase(rest);
    // For " 65" blanks is 1 and what is "65", so the message shows the blank together with the two
    // digits.
    if (!command.empty() || commandOf(rest) == Command::kByte) {
      std::string what = command.empty() ? shown(rest, 2) : std::string(command);
      return "'" + shown(text, blanks + what.size()) + "' is no command: nothing may stand between '@' and '" +
             what + "'";
    }
  }
  return {};
}

void ScriptWarnings::preamble(std::string_view first_line) {
  // At most one of the two warnings is given: a header is checked for its target, and only without
  // one does the patch's own file name matter.
  std::optional<std::string_view> named = undoHeaderName(first_line);
  // zuta writes no undo file for it, as zuta says too.
  if (!named && isUndoFileName(patch_name_)) warnAt(1, takenForUndoNote(patch_name_));
  if (named && !undoFileIsFor(*named, target_name_)) {
    warnAt(1, "this undo file was made for '" + std::string(*named) + "', not for '" + target_name_ + "'");
  }
}

void ScriptWarnings::seen(std::string_view text, int64_t line) {
  if (std::string warning = warningFor(text); !warning.empty()) warnAt(line, warning);
  // Independent of the warning above, so one text can draw both; clearing the state keeps later
  // writes quiet.
  if (writesBytes(commandOf(text)) && !target_state_.empty()) {
    warnAt(line, "'" + target_name_ + "' " + target_state_ + ": every byte lies past its end");
    target_state_.clear();
  }
}

// The class name is needed because the parameter line hides the static function.
void ScriptWarnings::warnAt(int64_t line, const std::string& text) const { warn_(ScriptWarnings::line(patch_name_, line, text)); }

std::string ScriptWarnings::line(const std::string& patch_name, int64_t line, const std::string& text) {
  return patch_name + ":" + std::to_string(line) + ": warning: " + text;
}

}  // namespace zuta
