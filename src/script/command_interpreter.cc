/*
 * Turns one command text at a time into calls on the sink. handle() chooses the effect by what
 * commandOf() returns, and both list forms go through writeList(). start_ and position_ carry over
 * from one text to the next: a start command sets both, skips and written bytes move only
 * position_. Commands that write check for a start and a usable position before the first sink
 * call.
 */
#include "script/command_interpreter.h"

#include <string>

#include "script/commands.h"
#include "script/hex.h"
#include "script/script_format.h"

namespace zuta {
namespace {

std::string negativePositionMessage(int64_t position) {
  return "KEB file error: position " + std::to_string(position) +
         " is before the start of the file.\n";
}

}  // namespace

HandleResult CommandInterpreter::handle(std::string_view text) {
  switch (commandOf(text)) {
    case Command::kStart:
      start_ = readNumber(text.substr(kStartCommand.size()));
      position_ = start_;
      sink_.startSet(start_);
      return {};
    // A skip needs no start and does not count as one: a byte after it is still refused while
    // start_ is unset. The sink gets the position after the move.
    case Command::kSkip:
      ++position_;
      sink_.skipped(position_);
      return {};
    case Command::kByte: {
      // kNoStart is -1, so "st-1" leaves the start unset again, and this message comes before the
      // one for a negative position.
      if (start_ == kNoStart) return HandleResult::fail(std::string(kNoStartMessage));
      if (position_ < 0) return HandleResult::fail(negativePositionMessage(position_));
      sink_.beforeByte(position_, static_cast<uint8_t>(readNumber(text)));
      ++position_;
      return {};
    }
    case Command::kHexList:
      return writeList(text, /*hex=*/true);
    case Command::kTextList:
      return writeList(text, /*hex=*/false);
    case Command::kEnd:
      sink_.ended();
      return {HandleResult::kEnd, {}};
    case Command::kNone:
      break;
  }
  return {};  // no command: ignored
}

HandleResult CommandInterpreter::writeList(std::string_view text, bool hex) {
  if (start_ == kNoStart) return HandleResult::fail(std::string(kNoStartMessage));
  std::string_view body = text.size() > kListBodyStart ? text.substr(kListBodyStart) : std::string_view();
  // Two digits make one byte, so half of kMaxCommandText is enough for a text no longer than that.
  uint8_t decoded[kMaxCommandText / 2];
  std::size_t count = 0;
  if (hex) {
    // Whole pairs of hex digits, then the terminator, all inside this text: everything
    // before the first terminator is hex digits, an even number of them.
    std::size_t close = body.find(kListEnd);
    // For "hx[eb3C]" the terminator is 4 characters into the body, which gives 2 bytes.
    if (close == std::string_view::npos || close % 2 != 0 || !decodeHex(body.substr(0, close), decoded)) {
      return HandleResult::fail(std::string(kBadHexListMessage));
    }
    count = close / 2;
  } else {
    count = body.find(kListEnd);
    if (count == std::string_view::npos) return HandleResult::fail(std::string(kOpenTextListMessage));
  }
  // Checked after the body, so a malformed list at a negative position is reported as malformed.
  if (position_ < 0) return HandleResult::fail(negativePositionMessage(position_));

  // Text bytes are not copied: the pointer leads into the caller's text, and decoded lives only
  // until this method returns.
  const auto* bytes = hex ? decoded : reinterpret_cast<const uint8_t*>(body.data());
  sink_.listBegun(position_);
  // An empty list is still begun and ended, with no call for bytes in between.
  if (count > 0) sink_.beforeListBytes(position_, bytes, count);
  position_ += static_cast<int64_t>(count);
  sink_.listEnded();
  return {};
}

// The sink hears the same event as for an end command.
void CommandInterpreter::endOfInput() { sink_.ended(); }

}  // namespace zuta
