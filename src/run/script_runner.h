// Runs a patch script: opens the patch file, finds its commands and hands them to a
// command handler one by one, with the rules of an undo file being applied (its first
// NUL ends it; a last entry cut short is not carried out) and the messages of a script
// that fails. zuta and zuta-check both run their scripts through it, so that they stop at
// the same command with the same message.
#ifndef ZUTA_RUN_SCRIPT_RUNNER_H_
#define ZUTA_RUN_SCRIPT_RUNNER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/run_sink.h"
#include "script/command_handler.h"
#include "script/ips_patch.h"
#include "script/script_format.h"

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
  // Opens a patch file for reading; a folder is refused with EISDIR.
  static Status openPatch(FileSystem& fs, const std::string& name, std::unique_ptr<File>* patch);

  // Borrows patch, an open patch file at its start; undo_file as readsAsUndoFile().
  ScriptRunner(File& patch, bool undo_file) : patch_(patch), undo_file_(undo_file) {}

  // Hands every command text to handler until the script ends or fails; after each
  // command that leaves the run going, go_on(bytes of the patch file read so far) decides
  // whether to read the next one. observer, when given, sees each text first.
  ScriptOutcome run(CommandHandler& handler, const std::function<bool(int64_t)>& go_on,
                    TextObserver* observer = nullptr);

 private:
  File& patch_;
  bool undo_file_;
};

// How applying a script went: how the script ended, and the first commit that failed (the
// run stopped there, whatever the script did after it).
struct Applied {
  ScriptOutcome outcome;
  Status failure;
};

// What the caller of applyScript() hears on the way, each when given.
struct ApplyHooks {
  // After each command, with the bytes of the patch file read so far.
  std::function<void(int64_t)> progress;
  // Once the script has ended and the commits before have settled, before the last
  // commit; not when a commit failed before.
  std::function<void(const ScriptOutcome&)> ended;
  // Sees each command text first.
  TextObserver* observer = nullptr;
};

// The pipeline of every run, wired here once: the script in patch (at its start; undo_file
// as readsAsUndoFile()) read command by command, each carried out by an interpreter into
// sink, a commit after each command that makes one due, the commits settled when the
// script ends, then the last one.
Applied applyScript(File& patch, bool undo_file, RunSink& sink, const ApplyHooks& hooks = {});

// Reads a whole IPS patch from its start, passing over its literals, as zuta does before
// it makes an undo file or writes a byte: kEnded when it may be applied to a target of
// target_size bytes; a script error with kIpsMalformedMessage, or with
// kIpsShortensMessage when its truncation size lies below the size its records leave;
// kReadError when the patch cannot be read.
ScriptOutcome checkIps(IpsReader& reader, int64_t target_size);

// The same pipeline for an IPS patch, read again from its start: each record reaches
// sink as a script's start command and list would (startSet(offset), listBegun(), its
// bytes in beforeListBytes() pieces of at most kIpsPieceBytes, listEnded()), with a commit
// between pieces whenever one is due, so that commits stay as small as a script's; then
// ended(), and the commits settled and finished as for a script. The progress hook hears
// of the bytes of the patch read; there is no observer. A patch found malformed on the
// way (it changed since checkIps()) stops there with kIpsMalformedMessage.
Applied applyIps(IpsReader& reader, RunSink& sink, const ApplyHooks& hooks = {});

// The most bytes one beforeListBytes() of applyIps() hands on: what one command text can hold,
// so that the sinks, sized for a script's commands, hold every piece.
inline constexpr std::size_t kIpsPieceBytes = kMaxCommandText;

}  // namespace zuta

#endif  // ZUTA_RUN_SCRIPT_RUNNER_H_
