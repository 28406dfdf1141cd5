#include "run/patch_run.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "run/direct_sink.h"
#include "run/progress_line.h"
#include "run/script_runner.h"
#include "run/target_open.h"
#include "run/undo_journal.h"
#include "run/undo_names.h"
#include "run/undo_replay.h"
#include "script/script_format.h"
#include "script/undo_header.h"

namespace zuta {
namespace {

constexpr std::string_view kSyntax = "syntax: ZUTA <target filename> <patch filename>\n";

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
    status = openFiles() ? applyPatch() : 1;
  } catch (const std::bad_alloc&) {
    // Before the script runs: applyPatch() answers for the rest itself.
    out_ << kOutOfMemory;
    status = 1;
  }
  target_.reset();
  patch_.reset();
  undo_.reset();
  read_view_.reset();
  undo_read_.reset();
  if (status != 0) reportTarget();
  return status;
}

int PatchRun::applyPatch() {
  int64_t patch_size = 0;
  if (FileInfo info; patch_->file().info(&info).ok() && info.type == FileType::kRegular) patch_size = info.size;
  ProgressLine progress(err_, progress_, "zuta", patch_size);
  ApplyHooks hooks;
  hooks.progress = [&progress](int64_t read) { progress.update(read); };
  hooks.ended = [&](const ScriptOutcome& outcome) {
    progress.clear();
    if (outcome.kind == ScriptOutcome::kReadError) {
      fileError("Cannot read", patch_name_, outcome.error);
    } else {
      out_ << outcome.message;
    }
  };
  // Without an undo file nothing of the target as it was is needed.
  std::optional<DirectSink> direct;
  std::optional<UndoJournal> journal;
  if (undo_name_.empty()) {
    direct.emplace(*target_, original_size_);
  } else {
    // The store finds the original bytes of overwritten blocks in the undo file when it
    // can read it back.
    OriginalStore::Recover recover;
    if (undo_read_) {
      recover = [this](File& copy) { return replayUndoFile(*undo_read_, copy, original_size_); };
    }
    journal.emplace(fs_, UndoJournal::Files{*target_, *read_view_, original_size_, *undo_}, target_name_,
                    std::move(recover), [this] { return syncUndoName(); });
  }
  RunSink& sink = journal ? static_cast<RunSink&>(*journal) : *direct;
  int status = 1;
  try {
    Applied applied = patch_->apply(readsAsUndoFile(patch_name_), sink, hooks);
    progress.clear();
    status = applied.outcome.kind == ScriptOutcome::kEnded ? 0 : 1;
    if (!applied.failure.ok()) {
      reportFailure(applied.failure);
      status = 1;
    }
  } catch (const std::bad_alloc&) {
    // Bytes still waiting are dropped: every byte written follows its synced undo entry.
    progress.clear();
    out_ << kOutOfMemory;
    status = 1;
  }
  target_touched_ = sink.touched();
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

void PatchRun::reportFailure(const Status& status) {
  std::string_view what = status.op() == Status::Op::kRead ? "Cannot read" : "Cannot write";
  if (status.role() == FileRole::kTemporary) {
    out_ << "file error: " << what << " a temporary file.\n";
    reportReason(what, "a temporary file", status.error());
    return;
  }
  fileError(what, status.name(), status.error());
}

void PatchRun::reportTarget() {
  err_ << "zuta: '" << target_name_ << "' ";
  if (!target_touched_) {
    err_ << "was not changed\n";
  } else if (undo_name_.empty()) {
    err_ << "was changed in part; this run wrote no undo file\n";
  } else if (undo_info_.type != FileType::kRegular) {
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
  FileInfo info;
  if (fs_.lookUp(undo_name_, /*follow_links=*/false, &info).ok() && info.id == undo_info_.id) return undo_name_;
  for (int n = 1, missing = 0; missing < 3; ++n) {
    std::string kept = keptUndoName(undo_name_, n);
    if (!fs_.lookUp(kept, /*follow_links=*/false, &info).ok()) {
      ++missing;
    } else if (info.id == undo_info_.id) {
      return kept;
    }
  }
  return "";
}

bool PatchRun::openFiles() {
  OpenOptions writing;
  writing.access = OpenOptions::Access::kReadWrite;
  writing.create = OpenOptions::Create::kIfMissing;
  // Runs on one target take turns, so that each records the bytes as the one before it
  // left them, and their undo files, applied newest first, give the original back.
  Status opened = openTarget(fs_, target_name_, writing, LockKind::kExclusive, [this] {
    err_ << waitingNote("zuta", target_name_) << "\n" << std::flush;
  }, &target_);
  if (!opened.ok()) {
    fileError("Cannot open", target_name_, opened.error());
    return false;
  }
  if (opened = patch_.emplace().open(fs_, patch_name_); !opened.ok()) {
    if (opened.op() == Status::Op::kOpen && opened.role() == FileRole::kPatch) {
      fileError("Cannot open", patch_name_, opened.error());
    } else {
      reportFailure(opened);  // reading its first bytes, or copying a pipe
    }
    return false;
  }
  // Not waiting, so that a FIFO put under the name meanwhile cannot hold the run and its
  // lock; it is told apart from the target just below.
  OpenOptions viewing;
  viewing.wait = false;
  if (opened = fs_.open(target_name_, FileRole::kTarget, viewing, &read_view_); !opened.ok()) {
    fileError("Cannot reopen", target_name_, opened.error());
    return false;
  }
  // The bytes recorded must be the bytes of the file written: the name may have been
  // given to another file while the run waited for its lock.
  FileInfo view;
  IoResult got = target_->info(&target_info_);
  if (got.ok()) got = read_view_->info(&view);
  if (!got.ok()) {
    fileError("Cannot read", target_name_, got.error);
    return false;
  }
  if (target_info_.id != view.id) {
    fileError("Cannot reopen", target_name_, 0);
    return false;
  }
  if (got = read_view_->setBlocking(); !got.ok()) {
    fileError("Cannot reopen", target_name_, got.error);
    return false;
  }
  if (got = patch_->file().info(&patch_info_); !got.ok()) {
    fileError("Cannot read", patch_name_, got.error);
    return false;
  }
  // A size that cannot be known is no size of 0: every byte would be recorded as past
  // the end.
  IoResult size = read_view_->size();
  if (!size.ok()) {
    fileError("Cannot read", target_name_, size.error);
    return false;
  }
  original_size_ = size.value;
  if (patch_->isIps()) {
    // No IPS patch is an undo file, whatever its name: its undo file is named by the rule.
    if (!checkIpsPatch()) return false;
    undo_name_ = undoNameByRule(patch_name_);
    return openUndo();
  }
  undo_name_ = undoFileName(patch_name_);
  return undo_name_.empty() ? checkUndoPatch() : openUndo();
}

bool PatchRun::checkIpsPatch() {
  ScriptOutcome checked = patch_->checkIps(original_size_);
  if (checked.kind == ScriptOutcome::kEnded) return true;
  if (checked.kind == ScriptOutcome::kReadError) {
    fileError("Cannot read", patch_name_, checked.error);
  } else {
    out_ << checked.message;
  }
  return false;
}

bool PatchRun::checkUndoPatch() {
  // A pipe is read once, by the run: its first line is not looked at.
  std::optional<std::string> first = readFirstLine(patch_->file());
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
    FileInfo there;
    Status looked = fs_.lookUp(undo_name_, /*follow_links=*/false, &there);
    if (!looked.ok() && looked.error() != ENOENT) {
      fileError("Cannot create", undo_name_, looked.error());
      return false;
    }
    if (!looked.ok()) {
      OpenOptions creating;
      creating.access = OpenOptions::Access::kWrite;
      creating.create = OpenOptions::Create::kNew;
      creating.follow_links = false;
      // The undo file holds the target's bytes: it may be read by no one who may not read
      // the target. Its owner reads and writes it, to apply it and to read it back.
      creating.permissions = (target_info_.permissions & 0666) | 0600;
      Status made = fs_.open(undo_name_, FileRole::kUndo, creating, &undo_);
      if (made.ok()) return openUndoReadBack();
      if (made.error() == EEXIST) continue;  // another run made it first: it is kept next
      fileError("Cannot create", undo_name_, made.error());
      return false;
    }
    if (there.type == FileType::kDevice || there.type == FileType::kFifo) {
      UndoSlot slot = openUndoDevice();
      if (slot == UndoSlot::kTryAgain) continue;
      return slot == UndoSlot::kOpen;
    }
    if (there.type != FileType::kRegular && there.type != FileType::kLink) {
      fileError("Cannot create", undo_name_, there.type == FileType::kFolder ? EISDIR : EEXIST);
      return false;
    }
    // Neither the target nor the patch file is moved out of the way, under any name.
    FileInfo resolved;
    if (fs_.lookUp(undo_name_, /*follow_links=*/true, &resolved).ok()) {
      if (std::string_view clash = clashWith(resolved.id); !clash.empty()) {
        fileError("Cannot create", undo_name_, 0, clash);
        return false;
      }
    }
    if (!keepUnderOwnName(there.type == FileType::kLink)) return false;
  }
}

PatchRun::UndoSlot PatchRun::openUndoDevice() {
  // Not waiting, so that a FIFO with no reader fails at once (ENXIO) instead of holding
  // the run and its lock for ever.
  OpenOptions device;
  device.access = OpenOptions::Access::kWrite;
  device.follow_links = false;
  device.wait = false;
  Status opened = fs_.open(undo_name_, FileRole::kUndo, device, &undo_);
  if (!opened.ok()) {
    if (opened.error() == ELOOP || opened.error() == ENOENT) return UndoSlot::kTryAgain;  // swapped meanwhile
    fileError("Cannot create", undo_name_, opened.error());
    return UndoSlot::kFailed;
  }
  FileInfo info;
  if (IoResult got = undo_->info(&info); !got.ok()) {
    undo_.reset();
    fileError("Cannot read", undo_name_, got.error);
    return UndoSlot::kFailed;
  }
  if (info.type == FileType::kRegular) {
    undo_.reset();  // a file was put under the name meanwhile: it is kept, not written over
    return UndoSlot::kTryAgain;
  }
  undo_info_ = info;
  if (std::string_view clash = clashWith(info.id); !clash.empty()) {
    undo_.reset();
    fileError("Cannot create", undo_name_, 0, clash);
    return UndoSlot::kFailed;
  }
  if (IoResult blocking = undo_->setBlocking(); !blocking.ok()) {
    undo_.reset();
    fileError("Cannot create", undo_name_, blocking.error);
    return UndoSlot::kFailed;
  }
  return UndoSlot::kOpen;
}

// The new name (and the kept one) must be durable before any target byte is written, or
// a crash could leave changed bytes and no undo file to find. EINVAL: the file system
// cannot sync folders; EACCES, EPERM: the folder cannot be opened to sync it. EINTR:
// interrupted before it was done, so it is asked again. A failure is the undo file's.
Status PatchRun::syncUndoName() {
  Status synced;
  do {
    synced = fs_.syncFolder(undo_name_);
  } while (synced.error() == EINTR);
  if (!synced.ok() && synced.error() != EINVAL && synced.error() != EACCES && synced.error() != EPERM) {
    return Status::failed(Status::Op::kSync, undo_name_, FileRole::kUndo, synced.error());
  }
  return {};
}

// Only a regular file reads back what was written to it. The file was made by this run;
// another put under its name meanwhile is not read back.
bool PatchRun::openUndoReadBack() {
  if (IoResult got = undo_->info(&undo_info_); !got.ok()) {
    undo_.reset();
    fileError("Cannot read", undo_name_, got.error);
    return false;
  }
  OpenOptions reading;
  reading.follow_links = false;
  reading.wait = false;
  FileInfo read_back;
  if (fs_.open(undo_name_, FileRole::kUndo, reading, &undo_read_).ok() &&
      !(undo_read_->info(&read_back).ok() && read_back.id == undo_info_.id)) {
    undo_read_.reset();
  }
  return true;
}

std::string_view PatchRun::clashWith(const FileId& id) const {
  if (id == target_info_.id) return ": it is the target file";
  if (id == patch_info_.id) return ": it is the patch file";
  return "";
}

bool PatchRun::keepUnderOwnName(bool link) {
  for (int n = 1;; ++n) {
    std::string kept = keptUndoName(undo_name_, n);
    FileInfo info;
    if (fs_.lookUp(kept, /*follow_links=*/false, &info).ok()) continue;
    Status renamed = fs_.renameNoReplace(undo_name_, kept);
    if (renamed.error() == EEXIST) continue;  // a file took that name meanwhile
    if (renamed.error() == ENOENT) return true;  // gone meanwhile: the name is free
    if (!renamed.ok()) {
      fileError("Cannot create", kept, renamed.error());
      return false;
    }
    err_ << "zuta: kept the " << (link ? "symbolic link" : "earlier undo file") << " as '" << kept << "'\n"
         << std::flush;
    return true;
  }
}

}  // namespace zuta
