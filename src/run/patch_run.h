// One run of zuta: opens the files, applies the patch script, writes the undo file and
// decides the exit status. The only place that prints.
#ifndef ZUTA_RUN_PATCH_RUN_H_
#define ZUTA_RUN_PATCH_RUN_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/patch_input.h"
#include "version.h"

namespace zuta {

class PatchRun {
 public:
  // Printed first on every run, whatever the arguments.
  static constexpr std::string_view kBanner =
      "ZUTA V" ZUTA_VERSION_TEXT "\n"
      "Copyright (C) the zuta authors.\n"
      "\n"
      "This program may be copied, changed and handed on freely, for any purpose,\n"
      "as long as this notice goes with it. It comes with no warranty of any kind.\n"
      "\n";

  // The banner and every message go to out; notes on what the run does besides patching
  // (an earlier undo file kept, waiting for another run) go to err, and so does a progress
  // line on a long run when progress is set (err is a terminal). Every file call goes
  // through fs.
  PatchRun(std::ostream& out, std::ostream& err, FileSystem& fs, bool progress = false)
      : out_(out), err_(err), fs_(fs), progress_(progress) {}
  PatchRun(const PatchRun&) = delete;
  PatchRun& operator=(const PatchRun&) = delete;

  // Runs over the command line (argv[0] is the program's name); returns the exit status.
  int run(int argc, const char* const* argv);

 private:
  // What stood under the undo name, and what became of it.
  enum class UndoSlot { kOpen, kTryAgain, kFailed };

  // Opens target (and waits for its lock), patch file, read view and undo file in that
  // order, an IPS patch checked whole before the undo file; false after printing the
  // message of the one that failed.
  bool openFiles();
  // An IPS patch is checked whole before anything is written: false after printing why
  // it may not be applied.
  bool checkIpsPatch();
  // A patch taken for an undo file writes none of its own: false after printing why it
  // may not be applied to this target. Notes a patch taken for one by its name alone.
  bool checkUndoPatch();
  // Makes the undo file, always a new file of this run; false after printing why not.
  bool openUndo();
  // Writes to the device or FIFO under the undo name, as it is.
  UndoSlot openUndoDevice();
  // Opens undo_read_ when the undo file can be read back.
  bool openUndoReadBack();
  // Syncs the undo file's folder, so that its name lasts.
  Status syncUndoName();
  // ": it is the target file", ": it is the patch file", or empty when id is neither.
  std::string_view clashWith(const FileId& id) const;
  // Renames what stands under the undo name to the first free kept name; false after
  // printing why not. link: it is a symbolic link.
  bool keepUnderOwnName(bool link);
  // Applies the script over the open files; returns the exit status, every message printed.
  int applyPatch();
  // "file error: WHAT 'NAME'WHY." on standard output; with error, the system's reason on
  // standard error.
  void fileError(std::string_view what, const std::string& name, int error, std::string_view why = "");
  // With error, "zuta: what SUBJECT: REASON" on standard error, what in lower case.
  void reportReason(std::string_view what, const std::string& subject, int error);
  // "file error: Cannot read 'NAME'." or "Cannot write" (a failed sync too), with the reason.
  void reportFailure(const Status& status);
  // After a run that failed: whether the target was changed, and what puts it back.
  void reportTarget();
  // The name the undo file has now, or empty when it is not found.
  std::string undoFileNow();

  std::ostream& out_;
  std::ostream& err_;
  FileSystem& fs_;
  bool progress_;
  std::string target_name_;
  std::string patch_name_;
  std::string undo_name_;
  FileInfo target_info_;         // the target and the patch file, as opened
  FileInfo patch_info_;
  FileInfo undo_info_;           // the undo file made
  int64_t original_size_ = 0;    // the target's size before the run
  bool target_touched_ = false;  // a write to the target was made
  // Closed in this order when the run ends.
  std::unique_ptr<File> target_;
  std::optional<PatchInput> patch_;
  std::unique_ptr<File> undo_;
  std::unique_ptr<File> read_view_;
  // The undo file opened a second time, to read back what the run has written to it;
  // none when it cannot be (not a regular file, not readable).
  std::unique_ptr<File> undo_read_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_PATCH_RUN_H_
