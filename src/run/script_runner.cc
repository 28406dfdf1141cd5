#include "run/script_runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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

FileHandle ScriptRunner::openPatch(FileSystem& fs, const std::string& name, IoResult* result) {
  FileHandle patch = FileHandle::open(fs, name, O_RDONLY, 0, result);
  struct stat st;
  if (patch.isOpen()) {
    // Opening a folder succeeds and reading it fails: it is no patch file.
    IoResult stat = fs.fstat(patch.fd(), &st);
    if (!stat.ok() || S_ISDIR(st.st_mode)) {
      *result = IoResult::failed(stat.ok() ? EISDIR : stat.error);
      patch.close();
    }
  }
  return patch;
}

ScriptOutcome ScriptRunner::run(CommandHandler& handler, const std::function<bool(int64_t)>& go_on,
                                TextObserver* observer) {
  ScriptReader reader(fs_, patch_fd_,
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

}  // namespace zuta
