// Records, as a patch script, the bytes a run is about to overwrite, so that applying
// the script puts them back.
#ifndef ZUTA_SCRIPT_UNDO_WRITER_H_
#define ZUTA_SCRIPT_UNDO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "run/target_file.h"
#include "script/patch_recorder.h"

namespace zuta {

class UndoWriter : public PatchRecorder {
 public:
  // Borrows fd (the undo file, empty) and target; the header line naming target_name is
  // the first entry waiting to be written.
  UndoWriter(int fd, TargetFile* target, std::string_view target_name);
  UndoWriter(const UndoWriter&) = delete;
  UndoWriter& operator=(const UndoWriter&) = delete;

  void startSet(int32_t value) override;
  void skipped() override;
  void beforeByte() override;
  void listBegun() override;
  void beforeListByte() override;
  void listEnded() override;
  void ended() override;

  // Bytes of entries not yet written to the file.
  std::size_t pendingBytes() const { return pending_.size(); }

  // Writes every waiting entry to the file and syncs it to disk. False when a write or
  // the sync failed; then this and every later sync fail.
  bool sync();

 private:
  int fd_;
  TargetFile* target_;
  std::string pending_;
  std::size_t list_bytes_ = 0;  // bytes in the list entry being written
  bool failed_ = false;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_UNDO_WRITER_H_
