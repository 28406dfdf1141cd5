// Records, as a patch script, the bytes a run is about to overwrite, so that applying
// the script puts them back. Entries wait in memory with holes where their prior bytes
// go; the prior bytes of many entries are read at once when the entries are written out.
#ifndef ZUTA_RUN_UNDO_WRITER_H_
#define ZUTA_RUN_UNDO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_status.h"
#include "io/file_system.h"
#include "run/prior_reader.h"
#include "script/patch_recorder.h"
#include "script/script_writer.h"

namespace zuta {

class UndoWriter final : public PatchRecorder {
 public:
  // Waiting entries beyond this are written out (unsynced) after the entry that reached
  // it, so that memory stays bounded whenever the owner syncs. A run syncs sooner: each
  // write-out reads the prior bytes of its entries in one pass over the file, and one
  // pass per commit costs least.
  static constexpr std::size_t kWriteOutBytes = 16 << 20;

  // Borrows fs, fd (the undo file, empty) and prior; the header line naming target_name
  // is the first entry waiting to be written.
  UndoWriter(FileSystem& fs, int fd, PriorReader& prior, std::string_view target_name);
  UndoWriter(const UndoWriter&) = delete;
  UndoWriter& operator=(const UndoWriter&) = delete;

  void startSet(int32_t value) override;
  void skipped(int64_t position) override;
  void beforeByte(int64_t position, uint8_t byte) override;
  void listBegun(int64_t position) override;
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override;
  void listEnded() override;
  void ended() override;

  // Writes every waiting entry to the file and syncs it to disk. Fails when a write or
  // the sync failed, or a prior byte could not be read (a read failure of the target);
  // then this and every later sync fail the same way and write nothing more.
  FileStatus sync();
  // The two halves of sync(). writeWaiting() writes every waiting entry out, unsynced,
  // and fails as sync() does. syncWritten() syncs what has been written and uses nothing
  // of the writer but its file, so that it can run on another thread while new entries
  // wait (none may be written out meanwhile); its failure is the caller's to keep.
  FileStatus writeWaiting();
  FileStatus syncWritten() const;

  // The bytes of the entries waiting, once their holes are filled, and the number of
  // entries among them that wait for prior bytes.
  std::size_t pendingBytes() const { return text_.size() + hole_bytes_; }
  std::size_t pendingEntries() const { return holes_.size(); }

  // True once an entry could not be made or written out: the next sync() will fail, so
  // the run need not wait for its next commit to stop.
  bool failed() const { return !status_.ok(); }

 private:
  // Where the prior bytes of count positions from offset go in text_: before text_[at],
  // as two hex digits each, or, for a byte entry, as its decimal value.
  struct Hole {
    int64_t offset;
    uint32_t at;     // the entries waiting never reach 4 GiB
    uint16_t count;  // at most kMaxUndoListBytes
    bool decimal;
  };

  // Reads the prior bytes of every hole and writes the entries out, unsynced; fails when
  // that or an earlier write failed, or a prior byte could not be read. syncing: a sync
  // follows at once.
  FileStatus writeOut(bool syncing);
  // Writes out_ to the file and empties it; start_writing: has the system start writing
  // it to disk now.
  FileStatus drain(bool start_writing = true);
  void entryEnded();
  // Appends entries to text_.
  ScriptWriter writer() { return ScriptWriter(text_); }

  FileSystem& fs_;
  int fd_;
  PriorReader& prior_;
  std::string text_;            // the waiting entries, without their holes
  std::vector<Hole> holes_;     // by at
  std::size_t hole_bytes_ = 0;  // what the holes will add to text_
  std::size_t list_bytes_ = 0;  // bytes in the list entry being written
  std::vector<PriorReader::Span> spans_;
  std::vector<unsigned char> priors_;  // the holes' prior bytes, in the holes' order
  std::string out_;
  int64_t written_ = 0;  // bytes written to the file so far
  FileStatus status_;    // the first failure, which every later write-out returns
};

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_WRITER_H_
