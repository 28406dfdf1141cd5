// The interface through which the run hands each command text on.
#ifndef ZUTA_SCRIPT_COMMAND_HANDLER_H_
#define ZUTA_SCRIPT_COMMAND_HANDLER_H_

#include <string>
#include <string_view>

namespace zuta {

// What handling one command text led to.
struct HandleResult {
  enum Kind { kContinue, kEnd, kFail };
  Kind kind = kContinue;
  std::string message;  // kFail only: the whole message, line end included

  static HandleResult fail(std::string message) { return {kFail, std::move(message)}; }
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual HandleResult handle(std::string_view text) = 0;
  // The patch file ended before its end command; called after that was reported.
  virtual void endOfInput() = 0;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_COMMAND_HANDLER_H_
