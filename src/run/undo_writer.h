// Writes the undo file's entries: for each effect of the script, the entry that puts back
// what the target held there before the run. Entries wait in memory with holes where
// their original bytes go; the owner reads the original bytes of every hole at once
// (wanted() says which), then writes the entries out.
#ifndef ZUTA_RUN_UNDO_WRITER_H_
#define ZUTA_RUN_UNDO_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file.h"
#include "io/status.h"
#include "run/original_reader.h"

namespace zuta {

class UndoWriter {
 public:
  // Borrows undo (the undo file, empty) for a target of original_size bytes before the
  // run; the header line naming target_name is the first entry waiting.
  UndoWriter(File& undo, int64_t original_size, std::string_view target_name);
  UndoWriter(const UndoWriter&) = delete;
  UndoWriter& operator=(const UndoWriter&) = delete;

  // The entries, one per effect of the script.
  void start(int32_t value);
  void skip();
  void byteEntry(int64_t position);
  void listBegin();
  void listBytes(int64_t position, std::size_t count);
  void listEnd();
  void end();

  // The bytes of the entries waiting, once their holes are filled, and the number of
  // entries among them that wait for original bytes.
  std::size_t pendingBytes() const { return text_.size() + hole_bytes_; }
  std::size_t pendingEntries() const { return holes_.size(); }

  // The positions whose original bytes the waiting entries need, each with the place
  // they go; valid until the next entry.
  std::vector<OriginalReader::Span>& wanted();
  // Writes every waiting entry out, unsynced, with the original bytes put where wanted()
  // said. What it writes ends in whole entries: a list still open (the bytes of an IPS
  // record come in pieces, with commits between them) ends its entry there and goes on
  // in a further one, so that an undo file cut at any commit holds no entry cut short
  // whose bytes have reached the target.
  Status writeOut();
  // Syncs what has been written out. Uses nothing of the writer but its file, so that it
  // can run on another thread while new entries wait.
  Status sync() const { return syncFile(undo_); }

 private:
  // Where the original bytes of count positions from offset go in text_: before
  // text_[at], as two hex digits each, or, for a byte entry, as its decimal value.
  struct Hole {
    int64_t offset;
    uint32_t at;     // the entries waiting never reach 4 GiB
    uint16_t count;  // at most kMaxUndoListBytes
    bool decimal;
  };

  // Writes out_ to the file and empties it; start_writing: has the system start writing
  // it to disk now.
  Status drain(bool start_writing);

  File& undo_;
  int64_t original_size_;
  std::string text_;            // the waiting entries, without their holes
  std::vector<Hole> holes_;     // by at
  std::size_t hole_bytes_ = 0;  // what the holes will add to text_
  bool in_list_ = false;        // between listBegin() and listEnd()
  std::size_t list_bytes_ = 0;  // bytes in the list entry being written
  std::vector<OriginalReader::Span> spans_;
  std::vector<unsigned char> originals_;  // the holes' original bytes, in the holes' order
  std::string out_;
  int64_t written_ = 0;  // bytes written to the file so far
};

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_WRITER_H_
