#include "run/patch_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/script_reader.h"

namespace zuta {
namespace {

constexpr std::string_view kSyntax = "syntax: ZUTA <target filename> <patch filename>\n";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every entry of an undo file ends its line. A last one without its line end was cut
// short by a killed run, and carrying it out could write a byte nobody recorded (@106 cut
// to @10); only the end command is whole without its line end.
bool cutShort(std::string_view text) {
  return !text.ends_with('\n') && !text.starts_with(kEndCommand);
}

// What an earlier run left under the undo name, to be kept rather than written over.
bool isEarlierUndo(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

}  // namespace

std::string PatchRun::undoName(std::string_view patch_name) {
  if (patch_name.ends_with(kUndoSuffix)) return {};
  if (patch_name.size() < kUndoSuffix.size()) return std::string(kUndoSuffix);
  std::string name(patch_name.substr(0, patch_name.size() - kUndoSuffix.size()));
  return name += kUndoSuffix;
}

std::string PatchRun::keptName(const std::string& undo_name, int n) {
  return undo_name + ".~" + std::to_string(n) + "~";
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

  TargetFile target(fs_, target_fd_, read_fd_);
  CommandInterpreter interpreter(&target);
  std::optional<UndoWriter> undo;
  if (undo_fd_ >= 0) {
    target.keepPriorBytes();
    undo.emplace(fs_, undo_fd_, &target, target_name_);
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

void PatchRun::reportFailure(const FileStatus& status) {
  fileError(status.op() == FileStatus::Op::kRead ? "Cannot read" : "Cannot write",
            status.file() == FileStatus::File::kTarget ? target_name_ : undo_name_);
}

bool PatchRun::openFiles() {
  IoResult opened = fs_.open(target_name_, O_RDWR | O_CREAT, 0666);
  if (!opened.ok()) {
    fileError("Cannot open", target_name_);
    return false;
  }
  target_fd_ = static_cast<int>(opened.value);
  // Runs on one target take turns, so that each records the bytes as the one before it
  // left them, and their undo files, applied newest first, give the original back.
  lockInTurn(fs_, target_fd_, FileSystem::Lock::kExclusive, [this] {
    err_ << "zuta: waiting for another run on '" << target_name_ << "'\n" << std::flush;
  });

  struct stat st;
  opened = fs_.open(patch_name_, O_RDONLY);
  if (opened.ok()) patch_fd_ = static_cast<int>(opened.value);
  if (!opened.ok() || !fs_.fstat(patch_fd_, &st).ok() || S_ISDIR(st.st_mode)) {
    fileError("Cannot open", patch_name_);
    return false;
  }
  opened = fs_.open(target_name_, O_RDONLY);
  if (!opened.ok()) {
    fileError("Cannot reopen", target_name_);
    return false;
  }
  read_fd_ = static_cast<int>(opened.value);
  undo_name_ = undoName(patch_name_);
  return undo_name_.empty() || openUndo();
}

// A non-empty file under the undo name is an earlier undo file: it is never truncated or
// written to, but kept under a name of its own. Other names are opened without truncation,
// so that a name that turns out to be the target or the patch file (a link, another
// spelling) loses nothing.
bool PatchRun::openUndo() {
  struct stat undo;
  bool earlier = fs_.stat(undo_name_, &undo).ok() && isEarlierUndo(undo);
  int fd = -1;
  if (!earlier) {
    IoResult opened = fs_.open(undo_name_, O_WRONLY | O_CREAT, 0666);
    if (opened.ok()) fd = static_cast<int>(opened.value);
    if (!opened.ok() || !fs_.fstat(fd, &undo).ok()) {
      if (fd >= 0) fs_.close(fd);
      fileError("Cannot create", undo_name_);
      return false;
    }
    earlier = isEarlierUndo(undo);  // written to meanwhile
  }
  if (std::string_view clash = clashWith(undo); !clash.empty()) {
    if (fd >= 0) fs_.close(fd);
    fileError("Cannot create", undo_name_, clash);
    return false;
  }
  if (earlier) {
    if (fd >= 0) fs_.close(fd);
    if (!keepEarlierUndo()) return false;
    IoResult opened = fs_.open(undo_name_, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!opened.ok()) {
      fileError("Cannot create", undo_name_);
      return false;
    }
    fd = static_cast<int>(opened.value);
  }
  undo_fd_ = fd;
  // The new name (and the kept one) must be durable before any target byte is written,
  // or a crash could leave changed bytes and no undo file to find. EINVAL: the file system
  // cannot sync folders; EACCES, EPERM: the folder cannot be opened to sync it.
  IoResult synced = fs_.syncFolder(undo_name_);
  if (!synced.ok() && synced.error != EINVAL && synced.error != EACCES && synced.error != EPERM) {
    fileError("Cannot write", undo_name_);
    return false;
  }
  return true;
}

std::string_view PatchRun::clashWith(const struct stat& undo) {
  struct stat st;
  if (fs_.fstat(target_fd_, &st).ok() && sameFile(undo, st)) return ": it is the target file";
  if (fs_.fstat(patch_fd_, &st).ok() && sameFile(undo, st)) return ": it is the patch file";
  return "";
}

bool PatchRun::keepEarlierUndo() {
  for (int n = 1;; ++n) {
    std::string kept = keptName(undo_name_, n);
    struct stat st;
    if (fs_.lstat(kept, &st).ok()) continue;
    IoResult renamed = fs_.renameNoReplace(undo_name_, kept);
    if (renamed.error == EEXIST) continue;  // a file took that name meanwhile
    if (!renamed.ok()) {
      fileError("Cannot create", kept);
      return false;
    }
    err_ << "zuta: kept the earlier undo file as '" << kept << "'\n" << std::flush;
    return true;
  }
}

int PatchRun::applyScript(CommandHandler& handler) {
  bool applying_undo = undo_name_.empty();
  ScriptReader reader(fs_, patch_fd_,
                      applying_undo ? ScriptReader::Ending::kAtFirstNul : ScriptReader::Ending::kAtEndOfFile);
  if (!reader.findFirstCommand()) {
    out_ << ScriptReader::kNoCommandMessage;
    return 1;
  }
  for (;;) {
    ScriptReader::Outcome outcome = reader.next();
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
               (undo_ && (undo_->pendingBytes() >= kCommitBytes || undo_->failed()));
    if (due && !commit()) return 1;
  }
}

bool PatchRun::commit() {
  if (target_ == nullptr) return true;
  if (commit_failed_) return false;
  FileStatus status;
  if (undo_) status = undo_->sync();
  if (status.ok()) {
    status = target_->flush();
  } else {
    target_->discardPending();  // their undo entries are not on disk
  }
  if (status.ok()) return true;
  commit_failed_ = true;
  reportFailure(status);
  return false;
}

int PatchRun::finish(int status) {
  if (!commit()) status = 1;
  closeFiles();
  return status;
}

void PatchRun::closeFiles() {
  for (int* fd : {&target_fd_, &patch_fd_, &undo_fd_, &read_fd_}) {
    if (*fd >= 0) fs_.close(*fd);
    *fd = -1;
  }
}

}  // namespace zuta
