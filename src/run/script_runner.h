// Runs a patch script: opens the patch file, finds its commands and hands them to a
// command handler one by one, with the rules of an undo file being applied (its first
// NUL ends it; a last entry cut short is not carried out) and the messages of a script
// that fails. zuta and zuta-check both run their scripts through it, so that they stop at
// the same command with the same message.
#ifndef ZUTA_RUN_SCRIPT_RUNNER_H_
#define ZUTA_RUN_SCRIPT_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "io/file_handle.h"
#include "io/file_system.h"
#include "script/command_handler.h"

namespace zuta {

// How a script run ended.
struct ScriptOutcome {
  enum Kind {
    kEnded,        // at the end command
    kScriptError,  // message says why
    kPrematureEnd,  // the file ended before its end command: a script error too, whose
                    // message is the reader's premature-end message
    kStopped,      // the caller asked to stop between two commands
    kReadError,    // the patch file could not be read on; error is the errno
  };
  Kind kind = kEnded;
  std::string message;  // kScriptError, kPrematureEnd: the whole message, line end included
  int error = 0;
};

// Sees every command text before the handler does, with the line its "@" stands on.
class TextObserver {
 public:
  virtual ~TextObserver() = default;
  virtual void seen(std::string_view text, int64_t line) = 0;
};

class ScriptRunner {
 public:
  // Opens a patch file for reading; a folder is refused with EISDIR. result gets what
  // failed.
  static FileHandle openPatch(FileSystem& fs, const std::string& name, IoResult* result);

  // Borrows fs and patch_fd, an open patch file at its start; undo_file as readsAsUndoFile().
  ScriptRunner(FileSystem& fs, int patch_fd, bool undo_file)
      : fs_(fs), patch_fd_(patch_fd), undo_file_(undo_file) {}

  // Hands every command text to handler until the script ends or fails; after each
  // command that leaves the run going, go_on(bytes of the patch file read so far) decides
  // whether to read the next one. observer, when given, sees each text first.
  ScriptOutcome run(CommandHandler& handler, const std::function<bool(int64_t)>& go_on,
                    TextObserver* observer = nullptr);

 private:
  FileSystem& fs_;
  int patch_fd_;
  bool undo_file_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_SCRIPT_RUNNER_H_
