// Records, as a patch script, the bytes a run is about to overwrite, so that applying
// the script puts them back.
#ifndef ZUTA_SCRIPT_UNDO_WRITER_H_
#define ZUTA_SCRIPT_UNDO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "run/io/file_status.h"
#include "run/io/file_system.h"
#include "run/target_file.h"
#include "script/patch_recorder.h"

namespace zuta {

class UndoWriter final : public PatchRecorder {
 public:
  // Borrows fs, fd (the undo file, empty) and target; the header line naming target_name
  // is the first entry waiting to be written.
  UndoWriter(FileSystem& fs, int fd, TargetFile* target, std::string_view target_name);
  UndoWriter(const UndoWriter&) = delete;
  UndoWriter& operator=(const UndoWriter&) = delete;

  void startSet(int32_t value) override;
  void skipped() override;
  void beforeByte() override;
  void listBegun() override;
  void beforeListBytes(std::size_t count) override;
  void listEnded() override;
  void ended() override;

  // Bytes of entries not yet written to the file. Entries are written out, unsynced, once
  // they reach kWriteOutBytes, so this stays below that plus one command's entries.
  std::size_t pendingBytes() const {
    return pending_.size() + (in_hole_ ? 2 * (list_bytes_ - hole_base_) : 0);
  }

  // Writes every waiting entry to the file and syncs it to disk. Fails when a write or
  // the sync failed, or a prior byte could not be read (a read failure of the target);
  // then this and every later sync fail the same way and write nothing more.
  FileStatus sync();

  // True once an entry could not be made or written out: the next sync() will fail, so
  // the run need not wait for its next commit to stop.
  bool failed() const { return !status_.ok(); }

  // Waiting entries beyond this are written to the file, and their prior bytes read, after
  // the entry that reached it. Below PatchRun::kCommitBytes by more than one command's
  // entries, so that the run's commits follow the target's pending bytes alone; as large
  // as that allows, so that the prior bytes of scattered writes are read in few passes.
  static constexpr std::size_t kWriteOutBytes = 1008 * 1024;

 private:
  // Consecutive list positions whose prior bytes are read in one pass before the entries
  // are written out: their hex digits go to pending_[at], which holds placeholders until then.
  struct Hole {
    std::size_t at;
    int64_t offset;
    std::size_t count;
  };

  // A hole opens at the position of the list byte about to be written; the list's
  // bytes then go to the positions that follow it, one by one.
  void openHole(int64_t at);
  // Gives the open hole its placeholders; every entry text appended after it calls this.
  void closeHole();
  // Opens a hole for the list byte about to be written at at, after starting a further
  // entry when this one is full.
  void beginListPart(int64_t at);
  // Puts the prior bytes of every hole in place as hex digits.
  FileStatus fillHoles();
  // Writes every waiting entry to the file, unsynced; fails when that or an earlier write
  // failed, or a prior byte could not be read.
  FileStatus writeOut();
  void entryEnded();

  FileSystem& fs_;
  int fd_;
  TargetFile* target_;
  std::string pending_;
  std::size_t list_bytes_ = 0;  // bytes in the list entry being written
  std::vector<Hole> holes_;
  bool in_hole_ = false;       // the last hole is open: it holds the list bytes since hole_base_
  std::size_t hole_base_ = 0;  // list_bytes_ when it opened
  std::vector<TargetFile::PriorSpan> spans_;
  std::vector<unsigned char> priors_;  // the holes' prior bytes, in the holes' order
  off_t written_ = 0;  // bytes written to the file so far
  FileStatus status_;  // the first failure, which every later write-out returns
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_UNDO_WRITER_H_
