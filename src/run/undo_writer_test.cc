#include "run/undo_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io/file_handle.h"
#include "script/script_format.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::RunTarget;
using ::zuta::testing::TempDirTest;

constexpr char kHeader[] = "ZUTA 1.2 unpatch file for T\n";

// An undo writer over a real target file and a real undo file, driven the way the
// interpreter drives it: each recorder event, then the write it announces.
class UndoWriterTest : public TempDirTest {
 protected:
  // Opens the target holding content and an undo file; undo_path may name a device.
  void open(const std::string& content, const std::string& undo_path = "") {
    undo_.reset();
    target_.reset();
    write("T", content);
    target_.emplace(fs_, path("T"));
    IoResult opened;
    undo_file_ = FileHandle::open(fs_, undo_path.empty() ? path("U") : undo_path, O_WRONLY | O_CREAT | O_TRUNC, 0644,
                                  &opened);
    ASSERT_TRUE(undo_file_.isOpen());
    undo_.emplace(fs_, undo_file_.fd(), target_->reader, "T");
  }

  void start(int32_t value) {
    target_->target.setPosition(value);
    undo_->startSet(value);
  }
  void byte(uint8_t value) {
    undo_->beforeByte(target_->target.position(), value);
    target_->target.writeByte(value);
  }
  void list(std::size_t count, uint8_t value = 0x55) {
    std::vector<uint8_t> bytes(count, value);
    undo_->listBegun(target_->target.position());
    if (count > 0) undo_->beforeListBytes(target_->target.position(), bytes.data(), count);
    target_->target.writeBytes(bytes.data(), count);
    undo_->listEnded();
  }
  // Syncs the undo file and returns what it holds after the header.
  std::string entries() {
    EXPECT_TRUE(undo_->sync().ok());
    std::string text = read("U");
    EXPECT_TRUE(text.starts_with(kHeader)) << text.substr(0, 40);
    return text.substr(std::string(kHeader).size());
  }

  std::optional<RunTarget> target_;
  FileHandle undo_file_;
  std::optional<UndoWriter> undo_;
};

TEST_F(UndoWriterTest, EntriesWaitInMemoryUntilSync) {
  open("abc");
  start(1);
  byte('x');
  EXPECT_EQ(read("U"), "");
  EXPECT_TRUE(undo_->sync().ok());
  EXPECT_EQ(read("U"), std::string(kHeader) + "@st1\n@98\n");
  undo_->skipped(2);
  undo_->ended();
  EXPECT_EQ(entries(), "@st1\n@98\n@sk\n@nd\n");
}

TEST_F(UndoWriterTest, HeaderWritesEveryMarkerOfTheNameAsQuestionMark) {
  open("");
  {
    UndoWriter undo(fs_, undo_file_.fd(), target_->reader, "dir @x/@@nd.b@");
    EXPECT_TRUE(undo.sync().ok());
  }
  EXPECT_EQ(read("U"), "ZUTA 1.2 unpatch file for dir ?x/??nd.b?\n");
}

TEST_F(UndoWriterTest, StartEntriesHoldTheValueInDecimal) {
  open("");
  for (int32_t value : {0, 7, 100, -1, -2, std::numeric_limits<int32_t>::max(),
                        std::numeric_limits<int32_t>::min()}) {
    undo_->startSet(value);
  }
  EXPECT_EQ(entries(), "@st0\n@st7\n@st100\n@st-1\n@st-2\n@st2147483647\n@st-2147483648\n");
}

// Byte entries: two digits at least, three for large values, -01 at or past the end.
TEST_F(UndoWriterTest, ByteEntriesHoldThePriorByteInDecimal) {
  open(std::string("\x00\x07\x09\x0a\x42\x63\x64\xc8\xff", 9));
  start(0);
  for (int i = 0; i < 11; ++i) byte(0);
  EXPECT_EQ(entries(), "@st0\n@00\n@07\n@09\n@10\n@66\n@99\n@100\n@200\n@255\n@-01\n@-01\n");
}

TEST_F(UndoWriterTest, ListEntriesHoldPriorBytesInLowercaseHex) {
  open(std::string("\x00\xab\x7f", 3));
  start(1);
  list(4);  // two bytes inside, two past the end
  list(0);
  EXPECT_EQ(entries(), "@st1\n@hx[ab7fffff]\n@hx[]\n");
}

// A list longer than an entry can hold goes on in further entries, each of at most
// kMaxUndoListBytes bytes; each list starts its own count.
TEST_F(UndoWriterTest, LongListsSplitIntoEntriesOfAtMost2045Bytes) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> parts;
  } cases[] = {
      {2044, {2044}}, {2045, {2045}}, {2046, {2045, 1}},
      {4090, {2045, 2045}}, {4091, {2045, 2045, 1}},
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
    EXPECT_EQ(got, expected);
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

// A position written twice, with the first write flushed to the file in between,
// still records its pre-run byte both times.
TEST_F(UndoWriterTest, RepeatedPositionRecordsThePreRunByteEachTime) {
  open("ABCD");
  start(1);
  byte('x');
  list(1, 'y');
  ASSERT_TRUE(undo_->sync().ok());
  ASSERT_TRUE(target_->batcher.flush().ok());
  ASSERT_EQ(read("T"), "AxyD");
  start(2);
  byte('z');
  start(0);
  list(4);
  EXPECT_EQ(entries(), "@st1\n@66\n@hx[43]\n@st2\n@67\n@st0\n@hx[41424344]\n");
}

TEST_F(UndoWriterTest, FailedWriteFailsEveryLaterSync) {
  open("abc", "/dev/full");
  start(0);
  byte('x');
  EXPECT_FALSE(undo_->sync().ok());
  undo_->ended();
  EXPECT_FALSE(undo_->sync().ok());
}

// A pipe takes the entries but cannot be synced; that is no failure.
TEST_F(UndoWriterTest, UnsyncableFileIsNoFailure) {
  open("abc");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    UndoWriter undo(fs_, pipe_fds[1], target_->reader, "T");
    undo.skipped(1);
    EXPECT_TRUE(undo.sync().ok());
  }
  ::close(pipe_fds[1]);
  char text[64];
  ssize_t n = ::read(pipe_fds[0], text, sizeof text);
  ::close(pipe_fds[0]);
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), std::string(kHeader) + "@sk\n");
}

}  // namespace
}  // namespace zuta
