// The patch a run applies, in the format its first bytes tell: an IPS patch when they are
// "PATCH" (isIpsPatch()), a patch script otherwise. zuta and zuta-check both open their
// patches here and apply them through apply(), so that they take every patch for the
// same format and carry it out alike.
#ifndef ZUTA_RUN_PATCH_INPUT_H_
#define ZUTA_RUN_PATCH_INPUT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/run_sink.h"
#include "run/script_runner.h"
#include "script/ips_patch.h"

namespace zuta {

class PatchInput {
 public:
  PatchInput() = default;
  PatchInput(const PatchInput&) = delete;
  PatchInput& operator=(const PatchInput&) = delete;

  // Opens the patch file name for reading (a folder is refused with EISDIR) and reads its
  // first bytes. A file read by position is read from offset 0 and keeps its own offset;
  // a pipe's first bytes are read from it and given back to the script reader, and an IPS
  // patch from a pipe is copied to a temporary file on the way, so that it can be read
  // twice in flat memory. Fails as the open, a read of the patch, or the making or a
  // write of the temporary file failed.
  Status open(FileSystem& fs, const std::string& name);

  bool isIps() const { return ips_.has_value(); }
  // The patch file as opened, for what it is: its info, its first line.
  File& file() { return *file_; }

  // For an IPS patch: reads it whole and checks it for a target of target_size bytes, as
  // checkIps() does.
  ScriptOutcome checkIps(int64_t target_size);
  // Applies the patch into sink from its start: the script (undo_file as
  // readsAsUndoFile()) through applyScript(), or the IPS patch, which checkIps() has
  // passed, through applyIps().
  Applied apply(bool undo_file, RunSink& sink, const ApplyHooks& hooks = {});

 private:
  // Copies the pipe, whose first bytes head has read, to copy_.
  Status copyPipe(FileSystem& fs, std::string_view head);

  std::unique_ptr<File> file_;  // for a script from a pipe, a file that gives back its first bytes
  std::unique_ptr<File> copy_;  // an IPS patch from a pipe, copied
  std::optional<IpsReader> ips_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_PATCH_INPUT_H_
