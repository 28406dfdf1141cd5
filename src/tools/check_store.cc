/*
 * Gathers writes of bytes at offsets and gives back two sorted views: the final value of each
 * written offset, where the later write wins, and the writes listed by start. Writes wait in
 * memory until a budget is reached, then go to a temporary file as a sorted run, values first and
 * commands behind them; once enough runs pile up they are merged into one. Runs are kept oldest
 * first, since their order decides which bytes win. finish() must come before the cursors are
 * asked for, or the last batch is left out. The first failure is kept and stops further spilling.
 */
#include "tools/check_store.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace zuta {
namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kCommandBuffer = 16 * 1024;
// A whole record of the values: its bytes and the two varints before them.
constexpr std::size_t kRecordRoom = WriteStore::kMaxPiece + 20;

// Appends bytes to a temporary file through a buffer; the first failure stays.
class Appender {
 public:
  explicit Appender(File& file) : file_(file) { buffer_.reserve(kWriteBuffer); }

  void bytes(const uint8_t* data, std::size_t count) {
    if (buffer_.size() + count > kWriteBuffer) flush();
    buffer_.insert(buffer_.end(), data, data + count);
  }
  // Seven bits go in a byte, lowest first, with the high bit set on all but the last: 300 becomes
  // 0xac 0x02. A 64-bit value needs at most ten bytes, the size of out.
  void varint(uint64_t value) {
    uint8_t out[10];
    std::size_t n = 0;
    for (; value >= 0x80; value >>= 7) out[n++] = static_cast<uint8_t>(value | 0x80);
    out[n++] = static_cast<uint8_t>(value);
    bytes(out, n);
  }
  Status flush() {
    if (status_.ok() && !buffer_.empty()) status_ = writeFully(file_, buffer_.data(), buffer_.size(), size_);
    // This moves on even after a failure, when the bytes are dropped, so memory stays bounded; the
    // caller learns of the failure from the status.
    size_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    return status_;
  }
  int64_t size() const { return size_ + static_cast<int64_t>(buffer_.size()); }

 private:
  File& file_;
  std::vector<uint8_t> buffer_;
  int64_t size_ = 0;
  Status status_;
};

// Writes values as records of at most kMaxPiece bytes: the gap from the end of the one
// before, the length, the bytes. Pieces that follow each other join one record.
class ValuesWriter {
 public:
  explicit ValuesWriter(Appender& out) : out_(out) { pending_.reserve(WriteStore::kMaxPiece); }

  // Pieces must come in ascending order and not overlap, since the gap is stored unsigned. Four
  // bytes at 100 and two at 104 make one record with gap 100 and length 6; a piece at 110 then
  // starts a record with gap 4. A stretch longer than kMaxPiece goes on in records with gap 0.
  void piece(int64_t offset, const uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      if (!pending_.empty() && (offset != pending_at_ + static_cast<int64_t>(pending_.size()) ||
                                pending_.size() == WriteStore::kMaxPiece)) {
        flush();
      }
      if (pending_.empty()) pending_at_ = offset;
      std::size_t n = std::min(count, WriteStore::kMaxPiece - pending_.size());
      pending_.insert(pending_.end(), bytes, bytes + n);
      offset += static_cast<int64_t>(n);
      bytes += n;
      count -= n;
    }
  }
  // The caller must call this after the last piece, as nothing writes it on destruction.
  void flush() {
    if (pending_.empty()) return;
    out_.varint(static_cast<uint64_t>(pending_at_ - end_));
    out_.varint(pending_.size());
    out_.bytes(pending_.data(), pending_.size());
    end_ = pending_at_ + static_cast<int64_t>(pending_.size());
    pending_.clear();
  }

 private:
  Appender& out_;
  std::vector<uint8_t> pending_;
  int64_t pending_at_ = 0;
  int64_t end_ = 0;
};

// Writes commands in the order of their starts: the step from the start before, the length.
class CommandsWriter {
 public:
  explicit CommandsWriter(Appender& out) : out_(out) {}
  // The step counts from the previous start, not its end, because commands may overlap. Starts
  // must not decrease, or the unsigned step would wrap.
  void command(int64_t start, int64_t length) {
    out_.varint(static_cast<uint64_t>(start - start_));
    out_.varint(static_cast<uint64_t>(length));
    start_ = start;
  }

 private:
  Appender& out_;
  int64_t start_ = 0;
};

// Reads [begin, end) of a file through a buffer that always holds a whole record.
class SectionReader {
 public:
  SectionReader(File& file, int64_t begin, int64_t end, std::size_t room)
      : file_(file), at_(begin), end_(end), room_(room) {}

  bool atEnd() const { return used_ == buffer_.size() && at_ == end_; }
  // Makes want bytes (or all that are left) readable from data(); false on a failure.
  bool fill(std::size_t want) {
    // want must not exceed room_: fewer than want bytes are kept below, so a buffer of twice the
    // room has space for the rest.
    if (buffer_.size() - used_ >= want || at_ == end_) return true;
    // Moves the unread tail to the front, which ends the life of bytes handed out by take().
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    std::size_t keep = buffer_.size();
    std::size_t more = static_cast<std::size_t>(std::min<int64_t>(end_ - at_, static_cast<int64_t>(2 * room_ - keep)));
    buffer_.resize(keep + more);
    if (Status read = readExactly(file_, buffer_.data() + keep, more, at_); !read.ok()) {
      status_ = read;
      return false;
    }
    at_ += static_cast<int64_t>(more);
    return true;
  }
  bool varint(uint64_t* value) {
    if (!fill(10)) return false;
    *value = 0;
    for (int shift = 0; used_ < buffer_.size() && shift < 64; shift += 7) {
      uint8_t byte = buffer_[used_++];
      *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    status_ = file_.failure(Status::Op::kRead, EIO);  // a record cut short: never written so
    return false;
  }
  // count bytes, which stay readable until the next call.
  const uint8_t* take(std::size_t count) {
    if (!fill(count)) return nullptr;
    // fill() also succeeds when the section ends early, so a length that reaches past the end is
    // caught here.
    if (buffer_.size() - used_ < count) {
      status_ = file_.failure(Status::Op::kRead, EIO);
      return nullptr;
    }
    const uint8_t* at = buffer_.data() + used_;
    used_ += count;
    return at;
  }
  const Status& status() const { return status_; }

 private:
  File& file_;
  int64_t at_;
  int64_t end_;
  std::size_t room_;
  std::vector<uint8_t> buffer_;
  std::size_t used_ = 0;
  Status status_;
};

}  // namespace

// One sorted run: its values from offset 0 to values_end of its file, then its commands
// up to commands_end.
struct WriteStore::Run {
  std::unique_ptr<File> file;
  int64_t values_end = 0;
  int64_t commands_end = 0;
};

namespace {

class RunValues final : public WriteStore::Values {
 public:
  explicit RunValues(const WriteStore::Run& run) : reader_(*run.file, 0, run.values_end, kRecordRoom) {}
  bool next(WriteStore::Piece* piece) override {
    // The end and a failure both return false; status() tells them apart.
    if (reader_.atEnd()) return false;
    uint64_t gap = 0, count = 0;
    if (!reader_.varint(&gap) || !reader_.varint(&count)) return false;
    const uint8_t* bytes = reader_.take(static_cast<std::size_t>(count));
    if (bytes == nullptr) return false;
    *piece = {end_ + static_cast<int64_t>(gap), bytes, static_cast<std::size_t>(count)};
    end_ = piece->offset + static_cast<int64_t>(count);
    return true;
  }
  Status status() const override { return reader_.status(); }

 private:
  SectionReader reader_;
  int64_t end_ = 0;
};

class RunCommands final : public WriteStore::Commands {
 public:
  explicit RunCommands(const WriteStore::Run& run)
      : reader_(*run.file, run.values_end, run.commands_end, kCommandBuffer) {}
  bool next(WriteStore::Command* command) override {
    if (reader_.atEnd()) return false;
    uint64_t step = 0, length = 0;
    if (!reader_.varint(&step) || !reader_.varint(&length)) return false;
    start_ += static_cast<int64_t>(step);
    *command = {start_, static_cast<int64_t>(length)};
    return true;
  }
  Status status() const override { return reader_.status(); }

 private:
  SectionReader reader_;
  int64_t start_ = 0;
};

// The values of several sources, each sorted, as one: where sources overlap, the later
// one (the higher index) wins.
class MergedValues final : public WriteStore::Values {
 public:
  // heads_ takes its size from sources_, as the parameter has been moved from by then; this relies
  // on sources_ being declared first.
  explicit MergedValues(std::vector<std::unique_ptr<WriteStore::Values>> sources)
      : sources_(std::move(sources)), heads_(sources_.size()) {
    for (std::size_t i = 0; i < sources_.size(); ++i) advance(i);
  }

  // Hands out the stretch from the lowest live offset to where that piece ends or a later source
  // begins. With source 0 holding 20 to 29 and source 1 holding 15 to 24, the first result is 15
  // to 24 from source 1; source 0 is then trimmed by five bytes and gives 25 to 29.
  bool next(WriteStore::Piece* piece) override {
    // What lies before the last piece's end was handed out or lost to a later source.
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      while (heads_[i].live && end(heads_[i].piece) <= pos_) advance(i);
      if (heads_[i].live && heads_[i].piece.offset < pos_) {
        auto skip = static_cast<std::size_t>(pos_ - heads_[i].piece.offset);
        heads_[i].piece = {pos_, heads_[i].piece.bytes + skip, heads_[i].piece.count - skip};
      }
    }
    // A failed source looks finished, and going on would let an older source's bytes show where
    // its own belong.
    if (!status_.ok()) return false;
    std::size_t winner = heads_.size();
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (!heads_[i].live) continue;
      // Ties go to the higher index, so a live source after the winner begins past its offset and
      // the piece is never empty.
      if (winner == heads_.size() || heads_[i].piece.offset <= heads_[winner].piece.offset) winner = i;
    }
    if (winner == heads_.size()) return false;
    const WriteStore::Piece& won = heads_[winner].piece;
    int64_t stop = end(won);
    for (std::size_t i = winner + 1; i < heads_.size(); ++i) {
      if (heads_[i].live) stop = std::min(stop, heads_[i].piece.offset);
    }
    *piece = {won.offset, won.bytes, static_cast<std::size_t>(stop - won.offset)};
    // The winner is not advanced yet: the bytes handed out lie in its buffer and must last until
    // the next call.
    pos_ = stop;
    return true;
  }
  Status status() const override { return status_; }

 private:
  struct Head {
    WriteStore::Piece piece;
    bool live = false;
  };
  static int64_t end(const WriteStore::Piece& piece) { return piece.offset + static_cast<int64_t>(piece.count); }
  void advance(std::size_t i) {
    heads_[i].live = sources_[i]->next(&heads_[i].piece);
    if (!heads_[i].live && !sources_[i]->status().ok() && status_.ok()) status_ = sources_[i]->status();
  }

  std::vector<std::unique_ptr<WriteStore::Values>> sources_;
  std::vector<Head> heads_;
  int64_t pos_ = 0;
  Status status_;
};

// Merges the sources by start, taking the smallest head each time. Overlapping commands stay
// whole, since this lists the commands and not the final bytes.
class MergedCommands final : public WriteStore::Commands {
 public:
  explicit MergedCommands(std::vector<std::unique_ptr<WriteStore::Commands>> sources)
      : sources_(std::move(sources)), heads_(sources_.size()), live_(sources_.size()) {
    for (std::size_t i = 0; i < sources_.size(); ++i) advance(i);
  }
  bool next(WriteStore::Command* command) override {
    if (!status_.ok()) return false;
    std::size_t first = sources_.size();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      // The strict comparison lets the earlier run go first on equal starts, which keeps them in
      // script order.
      if (live_[i] && (first == sources_.size() || heads_[i].start < heads_[first].start)) first = i;
    }
    if (first == sources_.size()) return false;
    *command = heads_[first];
    advance(first);
    return true;
  }
  Status status() const override { return status_; }

 private:
  void advance(std::size_t i) {
    live_[i] = sources_[i]->next(&heads_[i]);
    if (!live_[i] && !sources_[i]->status().ok() && status_.ok()) status_ = sources_[i]->status();
  }

  std::vector<std::unique_ptr<WriteStore::Commands>> sources_;
  std::vector<WriteStore::Command> heads_;
  std::vector<char> live_;
  Status status_;
};

// Makes one cursor per run, in run order, so that a source's index in Merged stands for its age.
// Without runs the result ends at once.
template <typename Cursor, typename Merged, typename Make>
std::unique_ptr<Cursor> merged(const std::vector<std::unique_ptr<WriteStore::Run>>& runs, std::size_t from,
                               Make make) {
  std::vector<std::unique_ptr<Cursor>> sources;
  for (std::size_t i = from; i < runs.size(); ++i) sources.push_back(make(*runs[i]));
  return std::make_unique<Merged>(std::move(sources));
}

}  // namespace

WriteStore::WriteStore(FileSystem& fs, std::size_t memory) : fs_(fs), memory_(memory) {}

// Defined here because destroying the runs needs Run to be a complete type.
WriteStore::~WriteStore() = default;

void WriteStore::write(int64_t offset, const uint8_t* bytes, std::size_t count) {
  // An empty write would share its place in data_ with the next one, and the sorting needs that
  // place to be unique.
  if (count == 0) return;
  ++commands_;
  last_ = std::max(last_, offset + static_cast<int64_t>(count) - 1);
  // The place in data_ also serves as the write's age, as it grows with each write. It is held in
  // 32 bits, so memory_ must not exceed 4 GiB.
  waiting_.push_back({offset, static_cast<uint32_t>(count), static_cast<uint32_t>(data_.size())});
  data_.insert(data_.end(), bytes, bytes + count);
  if (waiting_.size() * sizeof(Waiting) + data_.size() >= memory_) spill();
}

Status WriteStore::finish() {
  if (!waiting_.empty()) spill();
  // The budget is given back: the reading holds a buffer per run instead.
  std::vector<Waiting>().swap(waiting_);
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(data_);
  return status_;
}

// The commands are sorted by offset, each one's place in the script breaking ties. The
// values are found by a sweep along the offsets that keeps the commands covering the
// current offset in a heap, the latest on top: it wins until it ends or a later command
// begins.
void WriteStore::spill() {
  if (!status_.ok()) {
    waiting_.clear();
    data_.clear();
    return;
  }
  auto run = std::make_unique<Run>();
  if (Status opened = fs_.openTemporary(&run->file); !opened.ok()) {
    status_ = opened;
    waiting_.clear();
    data_.clear();
    return;
  }
  std::sort(waiting_.begin(), waiting_.end(),
            [](const Waiting& a, const Waiting& b) { return a.offset != b.offset ? a.offset < b.offset : a.at < b.at; });
  Appender out(*run->file);
  ValuesWriter values(out);
  auto end = [this](uint32_t i) { return waiting_[i].offset + static_cast<int64_t>(waiting_[i].length); };
  // The heap functions keep the greatest element on top, so comparing by at brings up the latest
  // command. The heap holds indices into the sorted waiting_, whose order must not change during
  // the sweep.
  auto earlier = [this](uint32_t a, uint32_t b) { return waiting_[a].at < waiting_[b].at; };
  std::vector<uint32_t> heap;
  std::size_t next = 0;
  int64_t pos = waiting_.front().offset;
  // A write of 0 to 9 followed by one of 4 to 5 gives the pieces 0 to 3, 4 to 5 and 6 to 9: the
  // second takes the top at 4 and is popped at 6, where the first comes up again.
  while (next < waiting_.size() || !heap.empty()) {
    while (next < waiting_.size() && waiting_[next].offset <= pos) {
      heap.push_back(static_cast<uint32_t>(next++));
      std::push_heap(heap.begin(), heap.end(), earlier);
    }
    // Ended commands below the top stay until they surface, which does no harm because bytes are
    // taken from the top alone.
    while (!heap.empty() && end(heap.front()) <= pos) {
      std::pop_heap(heap.begin(), heap.end(), earlier);
      heap.pop_back();
    }
    if (heap.empty()) {
      if (next < waiting_.size()) pos = waiting_[next].offset;
      continue;
    }
    const Waiting& top = waiting_[heap.front()];
    int64_t stop = end(heap.front());
    // The next command may be an older one that does not win; the piece is then split, and
    // ValuesWriter joins the parts again.
    if (next < waiting_.size()) stop = std::min(stop, waiting_[next].offset);
    values.piece(pos, data_.data() + top.at + (pos - top.offset), static_cast<std::size_t>(stop - pos));
    pos = stop;
  }
  // Must come before values_end is taken, or the last record would fall into the commands'
  // section. Bytes still buffered in out are counted by size().
  values.flush();
  run->values_end = out.size();
  CommandsWriter commands(out);
  for (const Waiting& waiting : waiting_) commands.command(waiting.offset, waiting.length);
  status_ = out.flush();
  run->commands_end = out.size();
  waiting_.clear();
  data_.clear();
  if (!status_.ok()) return;
  runs_.push_back(std::move(run));
  // Bounds how many files and read buffers a merge needs at once.
  if (runs_.size() >= kFanIn) compact();
}

// The merged run takes index 0, ahead of whatever is spilled later, so which bytes win does not
// change. On failure the old runs stay, and status_ keeps later batches from being written.
void WriteStore::compact() {
  auto run = std::make_unique<Run>();
  if (Status opened = fs_.openTemporary(&run->file); !opened.ok()) {
    status_ = opened;
    return;
  }
  Appender out(*run->file);
  {
    ValuesWriter writer(out);
    std::unique_ptr<Values> in = merged<Values, MergedValues>(runs_, 0, [](const Run& r) {
      return std::make_unique<RunValues>(r);
    });
    for (Piece piece; in->next(&piece);) writer.piece(piece.offset, piece.bytes, piece.count);
    if (!in->status().ok()) status_ = in->status();
    writer.flush();
  }
  run->values_end = out.size();
  {
    CommandsWriter writer(out);
    std::unique_ptr<Commands> in = merged<Commands, MergedCommands>(runs_, 0, [](const Run& r) {
      return std::make_unique<RunCommands>(r);
    });
    for (Command command; in->next(&command);) writer.command(command.start, command.length);
    if (!in->status().ok() && status_.ok()) status_ = in->status();
  }
  // The flush runs in either case; its status is taken only when nothing failed before it.
  if (Status flushed = out.flush(); status_.ok()) status_ = flushed;
  run->commands_end = out.size();
  if (!status_.ok()) return;
  // The merged runs' files close here, and their room is free again.
  runs_.clear();
  runs_.push_back(std::move(run));
}

// The cursor borrows the runs' files, so it must not be used after the store is gone or after a
// write() that merges the runs away. Each call starts a new pass from the lowest offset.
std::unique_ptr<WriteStore::Values> WriteStore::values() {
  return merged<Values, MergedValues>(runs_, 0, [](const Run& r) { return std::make_unique<RunValues>(r); });
}

// Bound to the runs in the same way as values(). Each reader keeps its own file offset, so both
// kinds of cursor can be read side by side.
std::unique_ptr<WriteStore::Commands> WriteStore::commandsInOrder() {
  return merged<Commands, MergedCommands>(runs_, 0, [](const Run& r) { return std::make_unique<RunCommands>(r); });
}

}  // namespace zuta
