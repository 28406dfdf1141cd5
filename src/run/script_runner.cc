#include "run/script_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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


namespace {

// What every pipeline does between two commands (two pieces of an IPS record): tells
// the progress hook and commits when a commit is due; false once a commit failed, which
// failure then holds.
std::function<bool(int64_t)> committing(RunSink& sink, const ApplyHooks& hooks, Status& failure) {
  return [&sink, &hooks, &failure](int64_t read) {
    if (hooks.progress) hooks.progress(read);
    if (sink.due()) failure = sink.commit();
    return failure.ok();
  };
}

// The end of every pipeline: the commits settled, the caller told how the patch ended,
// and what was done before the end or the failure written out.
Applied finishApply(ScriptOutcome outcome, Status failure, RunSink& sink, const ApplyHooks& hooks) {
  // A sync that was still running when the patch ended may have failed: then the run
  // stopped at that commit, whatever the patch did after it.
  if (failure.ok()) failure = sink.settle();
  if (failure.ok() && hooks.ended) hooks.ended(outcome);
  // What the patch did before it ended or failed is written out too.
  if (failure.ok()) failure = sink.finish();
  return {std::move(outcome), std::move(failure)};
}

ScriptOutcome ipsStopped(IpsReader::Step step, const IpsReader& reader) {
  if (step == IpsReader::Step::kReadError) return {ScriptOutcome::kReadError, {}, reader.readFailure().error()};
  return {ScriptOutcome::kScriptError, std::string(kIpsMalformedMessage)};
}

// Hands every record of the patch to sink; go_on(bytes of the patch read) after each
// piece decides whether to go on.
ScriptOutcome feedIps(IpsReader& reader, RunSink& sink, const std::function<bool(int64_t)>& go_on) {
  uint8_t run[kIpsPieceBytes];
  for (;;) {
    IpsReader::Step step = reader.next();
    if (step == IpsReader::Step::kEnd) {
      sink.ended();
      return {};
    }
    if (step != IpsReader::Step::kRecord) return ipsStopped(step, reader);
    const IpsRecord record = reader.record();
    // IPS offsets are below 2^24: a start command names them all.
    sink.startSet(static_cast<int32_t>(record.offset));
    sink.listBegun(record.offset);
    if (record.isRun()) std::memset(run, record.run_byte, std::min<std::size_t>(record.size, kIpsPieceBytes));
    for (int64_t at = record.offset; at < record.end();) {
      const uint8_t* bytes = run;
      std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(record.end() - at), kIpsPieceBytes);
      if (!record.isRun()) {
        if (step = reader.piece(kIpsPieceBytes, &bytes, &count); step != IpsReader::Step::kRecord) {
          return ipsStopped(step, reader);
        }
      }
      sink.beforeListBytes(at, bytes, count);
      at += static_cast<int64_t>(count);
      if (at < record.end() && !go_on(reader.consumed())) return {ScriptOutcome::kStopped, {}};
    }
    sink.listEnded();
    if (!go_on(reader.consumed())) return {ScriptOutcome::kStopped, {}};
  }
}

}  // namespace

Applied applyScript(File& patch, bool undo_file, RunSink& sink, const ApplyHooks& hooks) {
  CommandInterpreter interpreter(sink);
  Status failure;
  ScriptOutcome outcome =
      ScriptRunner(patch, undo_file).run(interpreter, committing(sink, hooks, failure), hooks.observer);
  return finishApply(std::move(outcome), std::move(failure), sink, hooks);
}

ScriptOutcome checkIps(IpsReader& reader, int64_t target_size) {
  reader.rewind();
  int64_t records_end = 0;
  IpsReader::Step step;
  while ((step = reader.next()) == IpsReader::Step::kRecord) records_end = std::max(records_end, reader.record().end());
  if (step != IpsReader::Step::kEnd) return ipsStopped(step, reader);
  if (ipsShortens(reader.truncateSize(), records_end, target_size)) {
    return {ScriptOutcome::kScriptError, std::string(kIpsShortensMessage)};
  }
  return {};
}

Applied applyIps(IpsReader& reader, RunSink& sink, const ApplyHooks& hooks) {
  reader.rewind();
  Status failure;
  ScriptOutcome outcome = feedIps(reader, sink, committing(sink, hooks, failure));
  return finishApply(std::move(outcome), std::move(failure), sink, hooks);
}

}  // namespace zuta
