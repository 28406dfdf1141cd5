#include "run/patch_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "run/commit_policy.h"
#include "run/pre_run_store.h"
#include "run/prior_reader.h"
#include "run/progress_line.h"
#include "run/script_runner.h"
#include "run/undo_names.h"
#include "run/undo_replay.h"
#include "run/undo_writer.h"
#include "run/write_batcher.h"
#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/target_file.h"
#include "script/undo_header.h"

namespace zuta {
namespace {

constexpr std::string_view kSyntax = "syntax: ZUTA <target filename> <patch filename>\n";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Printed when memory runs out: the run stops where it is.
constexpr std::string_view kOutOfMemory = "error: out of memory.\n";

}  // namespace

int PatchRun::run(int argc, const char* const* argv) {
  out_ << kBanner;
  if (argc != 3) {
    out_ << kSyntax;
    return 1;
  }
  target_name_ = argv[1];
  patch_name_ = argv[2];
  int status;
  try {
    status = openFiles() ? applyScript() : 1;
  } catch (const std::bad_alloc&) {
    // Before the script runs: applyScript() answers for the rest itself.
    out_ << kOutOfMemory;
    status = 1;
  }
  target_.close();
  patch_.close();
  undo_.close();
  read_view_.close();
  undo_read_.close();
  if (status != 0) reportTarget();
  return status;
}

int PatchRun::applyScript() {
  bool undo_file = undo_name_.empty();
  bool reads_as_undo = readsAsUndoFile(patch_name_);
  int64_t original_size = original_size_;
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
  int status = 1;
  try {
    ScriptOutcome outcome = runner.run(interpreter, [&](int64_t read) {
      progress.update(read);
      if (commits.due()) commit_failure = commits.commit();
      return commit_failure.ok();
    });
    progress.clear();
    status = outcome.kind == ScriptOutcome::kEnded ? 0 : 1;
    // A sync that was still running when the script ended may have failed: then the run
    // stopped at that commit, whatever the script did after it.
    if (commit_failure.ok()) commit_failure = commits.settle();
    if (commit_failure.ok()) {
      if (outcome.kind == ScriptOutcome::kReadError) {
        fileError("Cannot read", patch_name_, outcome.error);
      } else {
        out_ << outcome.message;
      }
    }
    // What the script did before it ended or failed is written out too.
    if (commit_failure.ok()) commit_failure = commits.commitLast();
    if (!commit_failure.ok()) {
      reportFailure(commit_failure);
      status = 1;
    }
  } catch (const std::bad_alloc&) {
    // Bytes still waiting are dropped: every byte written follows its synced undo entry.
    progress.clear();
    out_ << kOutOfMemory;
    status = 1;
  }
  target_touched_ = batcher.touched();
  return status;
}

void PatchRun::fileError(std::string_view what, const std::string& name, int error, std::string_view why) {
  out_ << "file error: " << what << " '" << name << "'" << why << ".\n";
  reportReason(what, "'" + name + "'", error);
}

void PatchRun::reportReason(std::string_view what, const std::string& subject, int error) {
  if (error == 0) return;
  std::string verb(what);
  verb[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[0])));
  err_ << "zuta: " << verb << " " << subject << ": " << std::strerror(error) << "\n" << std::flush;
}

void PatchRun::reportFailure(const FileStatus& status) {
  std::string_view what = status.op() == FileStatus::Op::kRead ? "Cannot read" : "Cannot write";
  if (status.file() == FileStatus::File::kTemporary) {
    out_ << "file error: " << what << " a temporary file.\n";
    reportReason(what, "a temporary file", status.error());
    return;
  }
  fileError(what, status.file() == FileStatus::File::kTarget ? target_name_ : undo_name_, status.error());
}

void PatchRun::reportTarget() {
  err_ << "zuta: '" << target_name_ << "' ";
  if (!target_touched_) {
    err_ << "was not changed\n";
  } else if (undo_name_.empty()) {
    err_ << "was changed in part; this run wrote no undo file\n";
  } else if (!S_ISREG(undo_id_.st_mode)) {
    err_ << "was changed in part; its undo entries went to '" << undo_name_ << "', which is no regular file\n";
  } else if (std::string undo = undoFileNow(); !undo.empty()) {
    err_ << "was changed in part; applying '" << undo << "' puts it back\n";
  } else {
    err_ << "was changed in part; its undo file was renamed: apply the one whose first line names it\n";
  }
  err_ << std::flush;
}

// Another run of a patch with the same undo name keeps this run's undo file under a kept
// name while this run goes on.
std::string PatchRun::undoFileNow() {
  struct stat st;
  if (fs_.lstat(undo_name_, &st).ok() && sameFile(st, undo_id_)) return undo_name_;
  for (int n = 1, missing = 0; missing < 3; ++n) {
    std::string kept = keptUndoName(undo_name_, n);
    if (!fs_.lstat(kept, &st).ok()) {
      ++missing;
    } else if (sameFile(st, undo_id_)) {
      return kept;
    }
  }
  return "";
}

bool PatchRun::openFiles() {
  IoResult opened;
  target_ = FileHandle::open(fs_, target_name_, O_RDWR | O_CREAT, 0666, &opened);
  if (!target_.isOpen()) {
    fileError("Cannot open", target_name_, opened.error);
    return false;
  }
  // Runs on one target take turns, so that each records the bytes as the one before it
  // left them, and their undo files, applied newest first, give the original back.
  lockInTurn(fs_, target_.fd(), FileSystem::Lock::kExclusive, [this] {
    err_ << "zuta: waiting for another run on '" << target_name_ << "'\n" << std::flush;
  });
  patch_ = ScriptRunner::openPatch(fs_, patch_name_, &opened);
  if (!patch_.isOpen()) {
    fileError("Cannot open", patch_name_, opened.error);
    return false;
  }
  // Non-blocking, so that a FIFO put under the name meanwhile cannot hold the run and its
  // lock; it is told apart from the target just below.
  read_view_ = FileHandle::open(fs_, target_name_, O_RDONLY | O_NONBLOCK, 0, &opened);
  if (!read_view_.isOpen()) {
    fileError("Cannot reopen", target_name_, opened.error);
    return false;
  }
  // The bytes recorded must be the bytes of the file written: the name may have been
  // given to another file while the run waited for its lock.
  struct stat view;
  IoResult got = fs_.fstat(target_.fd(), &target_id_);
  if (got.ok()) got = fs_.fstat(read_view_.fd(), &view);
  if (!got.ok()) {
    fileError("Cannot read", target_name_, got.error);
    return false;
  }
  if (!sameFile(target_id_, view)) {
    fileError("Cannot reopen", target_name_, 0);
    return false;
  }
  if (got = fs_.setBlocking(read_view_.fd()); !got.ok()) {
    fileError("Cannot reopen", target_name_, got.error);
    return false;
  }
  if (got = fs_.fstat(patch_.fd(), &patch_id_); !got.ok()) {
    fileError("Cannot read", patch_name_, got.error);
    return false;
  }
  // A size that cannot be known is no size of 0: every byte would be recorded as past
  // the end.
  IoResult size = fs_.size(read_view_.fd());
  if (!size.ok()) {
    fileError("Cannot read", target_name_, size.error);
    return false;
  }
  original_size_ = size.value;
  undo_name_ = undoFileName(patch_name_);
  return undo_name_.empty() ? checkUndoPatch() : openUndo();
}

bool PatchRun::checkUndoPatch() {
  // A pipe is read once, by the run: its first line is not looked at.
  std::optional<std::string> first = readFirstLine(fs_, patch_.fd());
  if (!first) return true;
  std::optional<std::string_view> named = undoHeaderName(*first);
  if (!named) {
    err_ << "zuta: " << takenForUndoNote(patch_name_) << "\n" << std::flush;
    return true;
  }
  if (!undoFileIsFor(*named, target_name_)) {
    out_ << "file error: '" << patch_name_ << "' is the undo file of '" << *named << "', not of '" << target_name_
         << "'.\n";
    return false;
  }
  return true;
}

// The undo file is always a new file of this run, made with O_EXCL and O_NOFOLLOW:
// nothing is ever written over, and no link leads the undo file into another folder or
// onto a device. Whatever stands under the name (an earlier undo file, an empty file, a
// symbolic link) is kept under a name of its own first; a file that appears under the
// name meanwhile is kept too. A device or a FIFO under the name itself is written to as it
// is.
bool PatchRun::openUndo() {
  for (;;) {
    struct stat there;
    IoResult looked = fs_.lstat(undo_name_, &there);
    if (!looked.ok() && looked.error != ENOENT) {
      fileError("Cannot create", undo_name_, looked.error);
      return false;
    }
    if (!looked.ok()) {
      IoResult opened;
      // The undo file holds the target's bytes: it may be read by no one who may not read
      // the target. Its owner reads and writes it, to apply it and to read it back.
      mode_t mode = (target_id_.st_mode & 0666) | 0600;
      undo_ = FileHandle::open(fs_, undo_name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, &opened);
      if (undo_.isOpen()) return openUndoReadBack();
      if (opened.error == EEXIST) continue;  // another run made it first: it is kept next
      fileError("Cannot create", undo_name_, opened.error);
      return false;
    }
    if (S_ISCHR(there.st_mode) || S_ISBLK(there.st_mode) || S_ISFIFO(there.st_mode)) {
      UndoSlot slot = openUndoDevice();
      if (slot == UndoSlot::kTryAgain) continue;
      return slot == UndoSlot::kOpen;
    }
    if (!S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
      fileError("Cannot create", undo_name_, S_ISDIR(there.st_mode) ? EISDIR : EEXIST);
      return false;
    }
    // Neither the target nor the patch file is moved out of the way, under any name.
    struct stat resolved;
    if (fs_.stat(undo_name_, &resolved).ok()) {
      if (std::string_view clash = clashWith(resolved); !clash.empty()) {
        fileError("Cannot create", undo_name_, 0, clash);
        return false;
      }
    }
    if (!keepUnderOwnName(S_ISLNK(there.st_mode))) return false;
  }
}

PatchRun::UndoSlot PatchRun::openUndoDevice() {
  // Non-blocking, so that a FIFO with no reader fails at once (ENXIO) instead of
  // holding the run and its lock for ever.
  IoResult opened;
  undo_ = FileHandle::open(fs_, undo_name_, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, 0, &opened);
  if (!undo_.isOpen()) {
    if (opened.error == ELOOP || opened.error == ENOENT) return UndoSlot::kTryAgain;  // swapped meanwhile
    fileError("Cannot create", undo_name_, opened.error);
    return UndoSlot::kFailed;
  }
  struct stat st;
  if (IoResult got = fs_.fstat(undo_.fd(), &st); !got.ok()) {
    undo_.close();
    fileError("Cannot read", undo_name_, got.error);
    return UndoSlot::kFailed;
  }
  if (S_ISREG(st.st_mode)) {
    undo_.close();  // a file was put under the name meanwhile: it is kept, not written over
    return UndoSlot::kTryAgain;
  }
  undo_id_ = st;
  if (std::string_view clash = clashWith(st); !clash.empty()) {
    undo_.close();
    fileError("Cannot create", undo_name_, 0, clash);
    return UndoSlot::kFailed;
  }
  if (IoResult blocking = fs_.setBlocking(undo_.fd()); !blocking.ok()) {
    undo_.close();
    fileError("Cannot create", undo_name_, blocking.error);
    return UndoSlot::kFailed;
  }
  return UndoSlot::kOpen;
}

// The new name (and the kept one) must be durable before any target byte is written, or
// a crash could leave changed bytes and no undo file to find. EINVAL: the file system
// cannot sync folders; EACCES, EPERM: the folder cannot be opened to sync it. EINTR:
// interrupted before it was done, so it is asked again.
FileStatus PatchRun::syncUndoName() {
  IoResult synced;
  do {
    synced = fs_.syncFolder(undo_name_);
  } while (synced.error == EINTR);
  if (!synced.ok() && synced.error != EINVAL && synced.error != EACCES && synced.error != EPERM) {
    return FileStatus::writeFailed(FileStatus::File::kUndo, synced.error);
  }
  return {};
}

// Only a regular file reads back what was written to it. The file was made by this run;
// another put under its name meanwhile is not read back.
bool PatchRun::openUndoReadBack() {
  struct stat& written = undo_id_;
  if (IoResult got = fs_.fstat(undo_.fd(), &written); !got.ok()) {
    undo_.close();
    fileError("Cannot read", undo_name_, got.error);
    return false;
  }
  IoResult opened;
  undo_read_ = FileHandle::open(fs_, undo_name_, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, &opened);
  struct stat read_back;
  if (undo_read_.isOpen() && !(fs_.fstat(undo_read_.fd(), &read_back).ok() && sameFile(read_back, written))) {
    undo_read_.close();
  }
  return true;
}

std::string_view PatchRun::clashWith(const struct stat& st) const {
  if (sameFile(st, target_id_)) return ": it is the target file";
  if (sameFile(st, patch_id_)) return ": it is the patch file";
  return "";
}

bool PatchRun::keepUnderOwnName(bool link) {
  for (int n = 1;; ++n) {
    std::string kept = keptUndoName(undo_name_, n);
    struct stat st;
    if (fs_.lstat(kept, &st).ok()) continue;
    IoResult renamed = fs_.renameNoReplace(undo_name_, kept);
    if (renamed.error == EEXIST) continue;  // a file took that name meanwhile
    if (renamed.error == ENOENT) return true;  // gone meanwhile: the name is free
    if (!renamed.ok()) {
      fileError("Cannot create", kept, renamed.error);
      return false;
    }
    err_ << "zuta: kept the " << (link ? "symbolic link" : "earlier undo file") << " as '" << kept << "'\n"
         << std::flush;
    return true;
  }
}

}  // namespace zuta
