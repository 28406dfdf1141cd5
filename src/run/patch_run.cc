#include "run/patch_run.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/script_reader.h"

namespace zuta {
namespace {

constexpr std::string_view kSyntax = "syntax: ZUTA <target filename> <patch filename>\n";

bool sameFile(int fd_a, int fd_b) {
  struct stat a, b;
  return ::fstat(fd_a, &a) == 0 && ::fstat(fd_b, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Makes a newly created file's name durable, so that its synced entries are found after
// a crash of the machine. Failing that is no error: the entries are still written.
void syncParentDirectory(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Every entry of an undo file ends its line. A last one without its line end was cut
// short by a killed run, and carrying it out could write a byte nobody recorded (@106 cut
// to @10); only the end command is whole without its line end.
bool cutShort(std::string_view text) {
  return !text.ends_with('\n') && !text.starts_with(kEndCommand);
}

bool isDirectory(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string PatchRun::undoName(std::string_view patch_name) {
  if (patch_name.ends_with(kUndoSuffix)) return {};
  if (patch_name.size() < kUndoSuffix.size()) return std::string(kUndoSuffix);
  std::string name(patch_name.substr(0, patch_name.size() - kUndoSuffix.size()));
  return name += kUndoSuffix;
}

int PatchRun::run(int argc, const char* const* argv) {
  out_ << kBanner;
  if (argc != 3) {
    out_ << kSyntax;
    return 1;
  }
  target_name_ = argv[1];
  patch_name_ = argv[2];
  if (!openFiles()) return finish(1);

  TargetFile target(target_fd_, read_fd_);
  CommandInterpreter interpreter(&target);
  std::optional<UndoWriter> undo;
  if (undo_fd_ >= 0) {
    target.keepPriorBytes();
    undo.emplace(undo_fd_, &target, target_name_);
    interpreter.attach(&*undo);
    undo_ = &*undo;
  }
  target_ = &target;
  int status = finish(applyScript(interpreter));
  target_ = nullptr;
  undo_ = nullptr;
  return status;
}

void PatchRun::fileError(std::string_view what, const std::string& name, std::string_view why) {
  out_ << "file error: " << what << " '" << name << "'" << why << ".\n";
}

bool PatchRun::openFiles() {
  target_fd_ = ::open(target_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (target_fd_ < 0) {
    fileError("Cannot open", target_name_);
    return false;
  }
  patch_fd_ = ::open(patch_name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (patch_fd_ < 0 || isDirectory(patch_fd_)) {
    fileError("Cannot open", patch_name_);
    return false;
  }
  read_fd_ = ::open(target_name_.c_str(), O_RDONLY | O_CLOEXEC);
  if (read_fd_ < 0) {
    fileError("Cannot reopen", target_name_);
    return false;
  }
  undo_name_ = undoName(patch_name_);
  return undo_name_.empty() || openUndo();
}

// Opened without truncation first, so that a name that turns out to be the target or the
// patch file (a link, another spelling) loses nothing.
bool PatchRun::openUndo() {
  int fd = ::open(undo_name_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fileError("Cannot create", undo_name_);
    return false;
  }
  std::string_view clash = sameFile(fd, target_fd_)  ? ": it is the target file"
                           : sameFile(fd, patch_fd_) ? ": it is the patch file"
                                                     : "";
  struct stat st;
  bool truncated = clash.empty() && ::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd, 0) == 0);
  if (!truncated) {
    ::close(fd);
    fileError("Cannot create", undo_name_, clash);
    return false;
  }
  syncParentDirectory(undo_name_);
  undo_fd_ = fd;
  return true;
}

int PatchRun::applyScript(CommandHandler& handler) {
  ScriptReader reader(patch_fd_);
  if (!reader.findFirstCommand()) {
    out_ << ScriptReader::kNoCommandMessage;
    return 1;
  }
  for (;;) {
    ScriptReader::Outcome outcome = reader.next();
    bool applying_undo = undo_name_.empty();
    if (outcome == ScriptReader::Outcome::kText && applying_undo && reader.textEndsFile() &&
        cutShort(reader.text())) {
      outcome = ScriptReader::Outcome::kEndOfInput;
    }
    switch (outcome) {
      case ScriptReader::Outcome::kTooLong:
        out_ << ScriptReader::kTooLongMessage;
        return 1;
      case ScriptReader::Outcome::kEndOfInput:
        out_ << ScriptReader::kPrematureEndMessage;
        handler.endOfInput();
        return 1;
      case ScriptReader::Outcome::kText:
        break;
    }
    HandleResult result = handler.handle(reader.text());
    if (result.kind == HandleResult::kFail) {
      out_ << result.message;
      return 1;
    }
    if (result.kind == HandleResult::kEnd) return 0;
    bool due = target_->pendingBytes() >= kCommitBytes || target_->pendingRuns() >= kCommitRuns ||
               target_->readFailed() || (undo_ && undo_->pendingBytes() >= kCommitBytes);
    if (due && !commit()) return 1;
  }
}

bool PatchRun::commit() {
  if (target_ == nullptr) return true;
  if (commit_failed_) return false;
  commit_failed_ = true;
  if (target_->readFailed()) {
    // Some prior byte is not known, so its undo entry is wrong: change nothing more.
    target_->discardPending();
    fileError("Cannot read", target_name_);
    return false;
  }
  if (undo_ && !undo_->sync()) {
    target_->discardPending();
    // The entries' last prior bytes are read as they are written out.
    fileError(target_->readFailed() ? "Cannot read" : "Cannot write",
              target_->readFailed() ? target_name_ : undo_name_);
    return false;
  }
  if (!target_->flush()) {
    fileError("Cannot write", target_name_);
    return false;
  }
  commit_failed_ = false;
  return true;
}

int PatchRun::finish(int status) {
  if (!commit()) status = 1;
  closeFiles();
  return status;
}

void PatchRun::closeFiles() {
  for (int* fd : {&target_fd_, &patch_fd_, &undo_fd_, &read_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace zuta
