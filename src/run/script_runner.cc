#include "run/script_runner.h"

#include <cerrno>

#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/script_reader.h"

namespace zuta {
namespace {

// Every entry of an undo file ends its line. A last one without its line end was cut
// short by a killed run, and carrying it out could write a byte nobody recorded (@106 cut
// to @10); only the end command is whole without its line end.
bool cutShort(std::string_view text) {
  return !text.ends_with('\n') && !text.starts_with(kEndCommand);
}

}  // namespace

Status ScriptRunner::openPatch(FileSystem& fs, const std::string& name, std::unique_ptr<File>* patch) {
  if (Status opened = fs.open(name, FileRole::kPatch, OpenOptions::reading(), patch); !opened.ok()) return opened;
  // Opening a folder succeeds and reading it fails: it is no patch file.
  FileInfo info;
  IoResult got = (*patch)->info(&info);
  if (got.ok() && info.type != FileType::kFolder) return {};
  patch->reset();
  return Status::failed(Status::Op::kOpen, name, FileRole::kPatch, got.ok() ? EISDIR : got.error);
}

ScriptOutcome ScriptRunner::run(CommandHandler& handler, const std::function<bool(int64_t)>& go_on,
                                TextObserver* observer) {
  ScriptReader reader(patch_,
                      undo_file_ ? ScriptReader::Ending::kAtFirstNul : ScriptReader::Ending::kAtEndOfFile,
                      /*count_lines=*/observer != nullptr);
  auto read_error = [&reader] { return ScriptOutcome{ScriptOutcome::kReadError, {}, reader.readError()}; };
  if (!reader.findFirstCommand()) {
    if (reader.readError() != 0) return read_error();
    return {ScriptOutcome::kScriptError, std::string(ScriptReader::kNoCommandMessage)};
  }
  for (;;) {
    ScriptReader::Outcome outcome = reader.next();
    if (outcome == ScriptReader::Outcome::kText && undo_file_ && reader.textEndsFile() && cutShort(reader.text())) {
      outcome = ScriptReader::Outcome::kEndOfInput;
    }
    switch (outcome) {
      case ScriptReader::Outcome::kTooLong:
        return {ScriptOutcome::kScriptError, std::string(ScriptReader::kTooLongMessage)};
      case ScriptReader::Outcome::kEndOfInput:
        handler.endOfInput();
        return {ScriptOutcome::kPrematureEnd, std::string(ScriptReader::kPrematureEndMessage)};
      case ScriptReader::Outcome::kReadError:
        return read_error();
      case ScriptReader::Outcome::kText:
        break;
    }
    if (observer != nullptr) observer->seen(reader.text(), reader.textLine());
    HandleResult result = handler.handle(reader.text());
    if (result.kind == HandleResult::kFail) return {ScriptOutcome::kScriptError, std::move(result.message)};
    if (result.kind == HandleResult::kEnd) return {};
    if (!go_on(reader.bytesRead())) return {ScriptOutcome::kStopped, {}};
  }
}


Applied applyScript(File& patch, bool undo_file, RunSink& sink, const ApplyHooks& hooks) {
  CommandInterpreter interpreter(sink);
  Status failure;
  Applied applied;
  applied.outcome = ScriptRunner(patch, undo_file).run(interpreter, [&](int64_t read) {
    if (hooks.progress) hooks.progress(read);
    if (sink.due()) failure = sink.commit();
    return failure.ok();
  }, hooks.observer);
  // A sync that was still running when the script ended may have failed: then the run
  // stopped at that commit, whatever the script did after it.
  if (failure.ok()) failure = sink.settle();
  if (failure.ok() && hooks.ended) hooks.ended(applied.outcome);
  // What the script did before it ended or failed is written out too.
  if (failure.ok()) failure = sink.finish();
  applied.failure = failure;
  return applied;
}

}  // namespace zuta
