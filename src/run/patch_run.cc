#include "run/patch_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "run/commit_policy.h"
#include "run/pre_run_store.h"
#include "run/prior_reader.h"
#include "run/progress_line.h"
#include "run/script_runner.h"
#include "run/target_file.h"
#include "run/undo_replay.h"
#include "run/write_batcher.h"
#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/undo_writer.h"

namespace zuta {
namespace {

constexpr std::string_view kSyntax = "syntax: ZUTA <target filename> <patch filename>\n";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What an earlier run left under the undo name, to be kept rather than written over.
bool isEarlierUndo(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

}  // namespace

std::string PatchRun::undoName(std::string_view patch_name) {
  if (ScriptRunner::isUndoFile(patch_name)) return {};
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
  int status = openFiles() ? applyScript() : 1;
  target_.close();
  patch_.close();
  undo_.close();
  read_view_.close();
  undo_read_.close();
  return status;
}

int PatchRun::applyScript() {
  bool undo_file = undo_name_.empty();
  bool reads_as_undo = ScriptRunner::readsAsUndoFile(patch_name_);
  IoResult size = fs_.size(read_view_.fd());
  int64_t original_size = size.ok() ? size.value : 0;
  // Without an undo file nothing of the target as it was is needed.
  std::optional<PreRunStore> store;
  if (!undo_file) {
    // The store finds the pre-run bytes of overwritten blocks in the undo file when it
    // can read it back.
    PreRunStore::Recover recover;
    if (undo_read_.isOpen()) {
      recover = [this, original_size](int copy_fd) {
        return replayUndoFile(fs_, undo_read_.fd(), copy_fd, original_size);
      };
    }
    store.emplace(fs_, read_view_.fd(), original_size, std::move(recover));
  }
  PreRunStore* kept = store ? &*store : nullptr;
  PriorReader prior(fs_, read_view_.fd(), original_size, kept);
  WriteBatcher batcher(fs_, target_.fd(), original_size, kept);
  TargetFile target(&batcher);
  CommandInterpreter interpreter(&target);
  std::optional<UndoWriter> undo;
  if (!undo_file) {
    undo.emplace(fs_, undo_.fd(), prior, target_name_);
    interpreter.attach(&*undo);
  }
  CommitPolicy::SyncName sync_name;
  if (undo) sync_name = [this] { return syncUndoName(); };
  CommitPolicy commits(batcher, undo ? &*undo : nullptr, kept, std::move(sync_name));
  FileStatus commit_failure;
  struct stat patch_st;
  int64_t patch_size = fs_.fstat(patch_.fd(), &patch_st).ok() && S_ISREG(patch_st.st_mode) ? patch_st.st_size : 0;
  ProgressLine progress(err_, progress_, "zuta", patch_size);
  ScriptRunner runner(fs_, patch_.fd(), reads_as_undo);
  ScriptOutcome outcome = runner.run(interpreter, [&](int64_t read) {
    progress.update(read);
    if (commits.due()) commit_failure = commits.commit();
    return commit_failure.ok();
  });
  progress.clear();
  int status = outcome.kind == ScriptOutcome::kEnded ? 0 : 1;
  // A sync that was still running when the script ended may have failed: then the run
  // stopped at that commit, whatever the script did after it.
  if (commit_failure.ok()) commit_failure = commits.settle();
  if (commit_failure.ok()) out_ << outcome.message;
  // What the script did before it ended or failed is written out too.
  if (commit_failure.ok()) commit_failure = commits.commitLast();
  if (!commit_failure.ok()) {
    reportFailure(commit_failure);
    status = 1;
  }
  return status;
}

void PatchRun::fileError(std::string_view what, const std::string& name, std::string_view why) {
  out_ << "file error: " << what << " '" << name << "'" << why << ".\n";
}

void PatchRun::reportFailure(const FileStatus& status) {
  std::string_view what = status.op() == FileStatus::Op::kRead ? "Cannot read" : "Cannot write";
  if (status.file() == FileStatus::File::kTemporary) {
    out_ << "file error: " << what << " a temporary file.\n";
    return;
  }
  fileError(what, status.file() == FileStatus::File::kTarget ? target_name_ : undo_name_);
}

bool PatchRun::openFiles() {
  IoResult opened;
  target_ = FileHandle::open(fs_, target_name_, O_RDWR | O_CREAT, 0666, &opened);
  if (!target_.isOpen()) {
    fileError("Cannot open", target_name_);
    return false;
  }
  // Runs on one target take turns, so that each records the bytes as the one before it
  // left them, and their undo files, applied newest first, give the original back.
  lockInTurn(fs_, target_.fd(), FileSystem::Lock::kExclusive, [this] {
    err_ << "zuta: waiting for another run on '" << target_name_ << "'\n" << std::flush;
  });
  patch_ = ScriptRunner::openPatch(fs_, patch_name_, &opened);
  if (!patch_.isOpen()) {
    fileError("Cannot open", patch_name_);
    return false;
  }
  read_view_ = FileHandle::open(fs_, target_name_, O_RDONLY, 0, &opened);
  if (!read_view_.isOpen()) {
    fileError("Cannot reopen", target_name_);
    return false;
  }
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
  IoResult opened;
  if (!earlier) {
    undo_ = FileHandle::open(fs_, undo_name_, O_WRONLY | O_CREAT, 0666, &opened);
    if (!undo_.isOpen() || !fs_.fstat(undo_.fd(), &undo).ok()) {
      undo_.close();
      fileError("Cannot create", undo_name_);
      return false;
    }
    earlier = isEarlierUndo(undo);  // written to meanwhile
  }
  if (std::string_view clash = clashWith(undo); !clash.empty()) {
    undo_.close();
    fileError("Cannot create", undo_name_, clash);
    return false;
  }
  if (earlier) {
    undo_.close();
    if (!keepEarlierUndo()) return false;
    undo_ = FileHandle::open(fs_, undo_name_, O_WRONLY | O_CREAT | O_EXCL, 0666, &opened);
    if (!undo_.isOpen()) {
      fileError("Cannot create", undo_name_);
      return false;
    }
  }
  openUndoReadBack();
  return true;
}

// The new name (and the kept one) must be durable before any target byte is written, or
// a crash could leave changed bytes and no undo file to find. EINVAL: the file system
// cannot sync folders; EACCES, EPERM: the folder cannot be opened to sync it.
FileStatus PatchRun::syncUndoName() {
  IoResult synced = fs_.syncFolder(undo_name_);
  if (!synced.ok() && synced.error != EINVAL && synced.error != EACCES && synced.error != EPERM) {
    return FileStatus::writeFailed(FileStatus::File::kUndo, synced.error);
  }
  return {};
}

// Only a regular file reads back what was written to it; a device or a FIFO is never
// opened a second time, and one put under the name meanwhile does not hold up the open.
void PatchRun::openUndoReadBack() {
  struct stat written;
  if (!fs_.fstat(undo_.fd(), &written).ok() || !S_ISREG(written.st_mode)) return;
  IoResult opened;
  undo_read_ = FileHandle::open(fs_, undo_name_, O_RDONLY | O_NONBLOCK, 0, &opened);
  struct stat read_back;
  if (undo_read_.isOpen() && !(fs_.fstat(undo_read_.fd(), &read_back).ok() && sameFile(read_back, written))) {
    undo_read_.close();  // the name was given to another file meanwhile
  }
}

std::string_view PatchRun::clashWith(const struct stat& undo) {
  struct stat st;
  if (fs_.fstat(target_.fd(), &st).ok() && sameFile(undo, st)) return ": it is the target file";
  if (fs_.fstat(patch_.fd(), &st).ok() && sameFile(undo, st)) return ": it is the patch file";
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

}  // namespace zuta
