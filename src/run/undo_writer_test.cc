#include "run/undo_writer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/forwarding_file_system.h"
#include "run/original_reader.h"
#include "run/original_store.h"
#include "run/write_batcher.h"
#include "script/script_format.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::MemoryTarget;
using ::zuta::testing::platformText;

// Entries and the header are written with the platform's line end: the texts below are
// written with "\n" and compared through platformText().
constexpr char kHeader[] = "ZUTA 1.2 unpatch file for T\n";

// An undo writer over a target and an undo file in memory, driven the way the undo
// journal drives it: each entry, then the write it records; the original bytes read for
// the entries when they are written out.
class UndoWriterTest : public ::testing::Test {
 protected:
  // Opens the target holding content and a new undo file.
  void open(const std::string& content) {
    undo_.reset();
    batcher_.reset();
    reader_.reset();
    store_.reset();
    undo_file_.reset();
    target_.emplace(content);
    OpenOptions creating;
    creating.access = OpenOptions::Access::kWrite;
    creating.create = OpenOptions::Create::kIfMissing;
    ASSERT_TRUE(target_->fs.open("U", FileRole::kUndo, creating, &undo_file_).ok());
    store_.emplace(target_->fs, *target_->read_view, target_->original_size);
    reader_.emplace(*target_->read_view, target_->original_size, *store_);
    batcher_.emplace(*target_->write_view, target_->original_size);
    undo_.emplace(*undo_file_, target_->original_size, "T");
  }

  void start(int32_t value) {
    position_ = value;
    undo_->start(value);
  }
  void byte(uint8_t value) {
    undo_->byteEntry(position_);
    batcher_->write(position_++, &value, 1);
  }
  void list(std::size_t count, uint8_t value = 0x55) {
    std::vector<uint8_t> bytes(count, value);
    undo_->listBegin();
    if (count > 0) undo_->listBytes(position_, count);
    batcher_->write(position_, bytes.data(), count);
    position_ += static_cast<int64_t>(count);
    undo_->listEnd();
  }
  // Writes the waiting entries out, with their original bytes, and syncs them.
  Status writeOut() {
    if (Status read = readOriginals(*reader_, *store_, undo_->wanted()); !read.ok()) return read;
    if (Status written = undo_->writeOut(); !written.ok()) return written;
    return undo_->sync();
  }
  // Writes the target bytes, each stretch kept as it was first.
  Status flushTarget() {
    return batcher_->flush([this](int64_t begin, int64_t end) { return store_->keepRange(begin, end); });
  }
  std::string undoBytes() const { return target_->fs.bytes("U"); }
  // Writes the entries out and returns what the undo file holds after the header.
  std::string entries() {
    EXPECT_TRUE(writeOut().ok());
    std::string text = undoBytes();
    const std::string header = platformText(kHeader);
    EXPECT_TRUE(text.starts_with(header)) << text.substr(0, 40);
    return text.substr(header.size());
  }

  std::optional<MemoryTarget> target_;
  std::unique_ptr<File> undo_file_;
  std::optional<OriginalStore> store_;
  std::optional<OriginalReader> reader_;
  std::optional<WriteBatcher> batcher_;
  std::optional<UndoWriter> undo_;
  int64_t position_ = 0;
};

TEST_F(UndoWriterTest, EntriesWaitInMemoryUntilWrittenOut) {
  open("abc");
  start(1);
  byte('x');
  EXPECT_EQ(undoBytes(), "");
  EXPECT_TRUE(writeOut().ok());
  EXPECT_EQ(undoBytes(), platformText(std::string(kHeader) + "@st1\n@98\n"));
  undo_->skip();
  undo_->end();
  EXPECT_EQ(entries(), platformText("@st1\n@98\n@sk\n@nd\n"));
}

TEST_F(UndoWriterTest, HeaderWritesEveryMarkerOfTheNameAsQuestionMark) {
  open("");
  undo_.emplace(*undo_file_, 0, "dir @x/@@nd.b@");
  EXPECT_TRUE(writeOut().ok());
  EXPECT_EQ(undoBytes(), platformText("ZUTA 1.2 unpatch file for dir ?x/??nd.b?\n"));
}

TEST_F(UndoWriterTest, StartEntriesHoldTheValueInDecimal) {
  open("");
  for (int32_t value : {0, 7, 100, -1, -2, std::numeric_limits<int32_t>::max(),
                        std::numeric_limits<int32_t>::min()}) {
    undo_->start(value);
  }
  EXPECT_EQ(entries(), platformText("@st0\n@st7\n@st100\n@st-1\n@st-2\n@st2147483647\n@st-2147483648\n"));
}

// Byte entries: two digits at least, three for large values, -01 at or past the end.
TEST_F(UndoWriterTest, ByteEntriesHoldTheOriginalByteInDecimal) {
  open(std::string("\x00\x07\x09\x0a\x42\x63\x64\xc8\xff", 9));
  start(0);
  for (int i = 0; i < 11; ++i) byte(0);
  EXPECT_EQ(entries(), platformText("@st0\n@00\n@07\n@09\n@10\n@66\n@99\n@100\n@200\n@255\n@-01\n@-01\n"));
}

TEST_F(UndoWriterTest, ListEntriesHoldOriginalBytesInLowercaseHex) {
  open(std::string("\x00\xab\x7f", 3));
  start(1);
  list(4);  // two bytes inside, two past the end
  list(0);
  EXPECT_EQ(entries(), platformText("@st1\n@hx[ab7fffff]\n@hx[]\n"));
}

// A list longer than an entry can hold goes on in further entries, each of at most
// kMaxUndoListBytes bytes (2045 with LF line ends, 2044 with CR LF); each list starts its
// own count.
TEST_F(UndoWriterTest, LongListsSplitIntoEntriesOfAtMostTheLongestEntry) {
  constexpr std::size_t kMost = kMaxUndoListBytes;
  struct Case {
    std::size_t length;
    std::vector<std::size_t> parts;
  } cases[] = {
      {kMost - 1, {kMost - 1}}, {kMost, {kMost}}, {kMost + 1, {kMost, 1}},
      {2 * kMost, {kMost, kMost}}, {2 * kMost + 1, {kMost, kMost, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list of " + std::to_string(c.length));
    open("");
    start(0);
    list(c.length);
    list(2000);  // follows a full entry: must not be counted on from it
    std::string expected = "@st0\n";
    for (std::size_t part : c.parts) expected += "@hx[" + std::string(2 * part, 'f') + "]\n";
    expected += "@hx[" + std::string(4000, 'f') + "]\n";
    std::string got = entries();
    EXPECT_EQ(got, platformText(expected));
    // Every command text, line end included, fits the longest text a reader takes.
    std::size_t at = 0;
    while ((at = got.find(kCommandMarker, at)) != std::string::npos) {
      std::size_t next = got.find(kCommandMarker, at + 1);
      std::size_t length = (next == std::string::npos ? got.size() : next) - at - 1;
      EXPECT_LE(length, kMaxCommandText);
      at = at + 1;
    }
  }
}

// A list whose bytes come in pieces with a write-out between them (an IPS record with a
// commit inside it) ends its entry at each write-out and goes on in a further one, so
// that what has been written out at any moment is whole entries; the 2045-byte count
// starts again in each.
TEST_F(UndoWriterTest, AListOpenAtAWriteOutEndsItsEntryThere) {
  open("abcdef");
  start(1);
  undo_->listBegin();
  undo_->listBytes(1, 2);
  ASSERT_TRUE(writeOut().ok());
  EXPECT_EQ(undoBytes(), platformText(std::string(kHeader) + "@st1\n@hx[6263]\n"));
  undo_->listBytes(3, 2);
  ASSERT_TRUE(writeOut().ok());
  EXPECT_EQ(undoBytes(), platformText(std::string(kHeader) + "@st1\n@hx[6263]\n@hx[6465]\n"));
  // A full entry (2045 bytes with LF line ends, 2044 with CR LF), then the rest.
  undo_->listBytes(5, 2046);
  undo_->listEnd();
  undo_->end();
  EXPECT_EQ(entries(), platformText("@st1\n@hx[6263]\n@hx[6465]\n@hx[66" + std::string(2 * (kMaxUndoListBytes - 1), 'f') +
                                    "]\n@hx[" + std::string(2 * (2046 - kMaxUndoListBytes), 'f') + "]\n@nd\n"));
}

// A position written twice, with the first write flushed to the file in between,
// still records its original byte both times.
TEST_F(UndoWriterTest, RepeatedPositionRecordsTheOriginalByteEachTime) {
  open("ABCD");
  start(1);
  byte('x');
  list(1, 'y');
  ASSERT_TRUE(writeOut().ok());
  ASSERT_TRUE(flushTarget().ok());
  ASSERT_EQ(target_->bytes(), "AxyD");
  start(2);
  byte('z');
  start(0);
  list(4);
  EXPECT_EQ(entries(), platformText("@st1\n@66\n@hx[43]\n@st2\n@67\n@st0\n@hx[41424344]\n"));
}

// A file system whose undo file takes no byte.
class FullUndoFileSystem final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

 protected:
  std::unique_ptr<File> wrap(std::unique_ptr<File> inner) override {
    struct Full final : ForwardingFile {
      using ForwardingFile::ForwardingFile;
      IoResult append(const void*, std::size_t) override { return IoResult::failed(ENOSPC); }
    };
    if (inner->role() != FileRole::kUndo) return inner;
    return std::make_unique<Full>(std::move(inner));
  }
};

TEST_F(UndoWriterTest, FailedWriteIsTheUndoFilesAndWritesNothing) {
  open("abc");
  FullUndoFileSystem full(target_->fs);
  OpenOptions creating;
  creating.access = OpenOptions::Access::kWrite;
  creating.create = OpenOptions::Create::kIfMissing;
  std::unique_ptr<File> undo_file;
  ASSERT_TRUE(full.open("V", FileRole::kUndo, creating, &undo_file).ok());
  undo_.emplace(*undo_file, target_->original_size, "T");
  start(0);
  byte('x');
  Status failed = writeOut();
  EXPECT_EQ(failed.op(), Status::Op::kWrite);
  EXPECT_EQ(failed.role(), FileRole::kUndo);
  EXPECT_EQ(failed.name(), "V");
  EXPECT_EQ(failed.error(), ENOSPC);
  EXPECT_EQ(target_->fs.bytes("V"), "");
}

// A pipe takes the entries but cannot be synced; that is no failure.
TEST(UndoWriterPipeTest, UnsyncableFileIsNoFailure) {
  testing::TestPipe pipe(/*file_writes=*/true);
  ASSERT_TRUE(pipe.ok());
  {
    UndoWriter undo(pipe.file(), 0, "T");
    undo.skip();
    EXPECT_TRUE(undo.writeOut().ok());
    EXPECT_TRUE(undo.sync().ok());
  }
  pipe.closeFile();
  EXPECT_EQ(pipe.readAll(), platformText(std::string(kHeader) + "@sk\n"));
}

}  // namespace
}  // namespace zuta
