#include "tools/check_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/forwarding_file_system.h"
#include "io/memory_file_system.h"

namespace zuta {
namespace {

// Counts the room the temporary files take: each one's end, added up over the files open
// at once, at its peak.
class RoomCountingFileSystem final : public ForwardingFileSystem {
 public:
  explicit RoomCountingFileSystem(FileSystem& inner) : ForwardingFileSystem(inner) {}

  int64_t peak() const { return peak_; }
  int64_t files() const { return files_; }

 protected:
  std::unique_ptr<File> wrap(std::unique_ptr<File> inner) override {
    ++files_;
    return std::make_unique<Counted>(std::move(inner), *this);
  }

 private:
  class Counted final : public ForwardingFile {
   public:
    Counted(std::unique_ptr<File> inner, RoomCountingFileSystem& fs) : ForwardingFile(std::move(inner)), fs_(fs) {}
    ~Counted() override { fs_.used_ -= end_; }
    IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
      IoResult wrote = inner().writeAt(bytes, count, offset);
      if (wrote.ok() && offset + wrote.value > end_) {
        fs_.used_ += offset + wrote.value - end_;
        end_ = offset + wrote.value;
        fs_.peak_ = std::max(fs_.peak_, fs_.used_);
      }
      return wrote;
    }

   private:
    RoomCountingFileSystem& fs_;
    int64_t end_ = 0;
  };

  int64_t used_ = 0;
  int64_t peak_ = 0;
  int64_t files_ = 0;
};

struct Write {
  int64_t offset;
  std::string bytes;
};

// What the store must give back: the last value of each position, and the commands in
// the order of their starts.
void expectReadBack(WriteStore& store, const std::vector<Write>& writes) {
  std::map<int64_t, uint8_t> values;
  std::vector<std::pair<int64_t, int64_t>> commands;
  for (const Write& write : writes) {
    for (std::size_t i = 0; i < write.bytes.size(); ++i) {
      values[write.offset + static_cast<int64_t>(i)] = static_cast<uint8_t>(write.bytes[i]);
    }
    commands.emplace_back(write.offset, static_cast<int64_t>(write.bytes.size()));
  }
  std::sort(commands.begin(), commands.end());

  std::vector<std::pair<int64_t, uint8_t>> got_values;
  std::unique_ptr<WriteStore::Values> read = store.values();
  int64_t last_end = -1;
  for (WriteStore::Piece piece; read->next(&piece);) {
    ASSERT_GT(piece.count, 0u);
    ASSERT_LE(piece.count, WriteStore::kMaxPiece);
    ASSERT_GE(piece.offset, last_end);  // in order, each position once
    last_end = piece.offset + static_cast<int64_t>(piece.count);
    for (std::size_t i = 0; i < piece.count; ++i) {
      got_values.emplace_back(piece.offset + static_cast<int64_t>(i), piece.bytes[i]);
    }
  }
  ASSERT_TRUE(read->status().ok());
  const std::vector<std::pair<int64_t, uint8_t>> want(values.begin(), values.end());
  EXPECT_EQ(got_values, want);

  std::vector<std::pair<int64_t, int64_t>> got_commands;
  std::unique_ptr<WriteStore::Commands> in_order = store.commandsInOrder();
  for (WriteStore::Command command; in_order->next(&command);) got_commands.emplace_back(command.start, command.length);
  ASSERT_TRUE(in_order->status().ok());
  std::sort(got_commands.begin(), got_commands.end());  // equal starts come in any order
  EXPECT_EQ(got_commands, commands);
  EXPECT_EQ(store.commands(), static_cast<int64_t>(commands.size()));
}

// Writes of every shape, with a memory budget of a few commands, so that every read goes
// through many sorted runs and their merges: later writes win, wherever and however
// much they overlap.
TEST(WriteStoreTest, GivesBackTheLastValueOfEachPositionAndEveryCommand) {
  struct Case {
    const char* name;
    std::size_t memory;
    std::vector<Write> writes;
  };
  std::vector<Case> cases = {
      {"nothing", 64, {}},
      {"one byte", 64, {{5, "a"}}},
      {"the same byte twice", 64, {{5, "a"}, {5, "b"}}},
      {"a list overwritten in its middle", 1 << 20, {{0, "abcdefgh"}, {3, "XY"}}},
      {"a list overwritten in its middle, across runs", 16, {{0, "abcdefgh"}, {3, "XY"}}},
      {"an earlier list under a later one", 1 << 20, {{3, "XY"}, {0, "abcdefgh"}}},
      {"lists that meet", 16, {{0, "abc"}, {3, "def"}, {6, "ghi"}}},
      {"a long list split into pieces", 1 << 20,
       {{7, std::string(3 * WriteStore::kMaxPiece + 5, 'x')}, {WriteStore::kMaxPiece, "Y"}}},
  };
  std::mt19937 rng(19);
  for (std::size_t memory : {std::size_t{64}, std::size_t{4096}, std::size_t{1} << 20}) {
    Case random{"random", memory, {}};
    for (int i = 0; i < 3000; ++i) {
      int64_t offset = rng() % 4 == 0 ? rng() % 64 : rng() % 100000;
      std::string bytes(1 + rng() % (rng() % 8 == 0 ? 300 : 3), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      random.writes.push_back({offset, bytes});
    }
    cases.push_back(random);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", memory " + std::to_string(c.memory));
    MemoryFileSystem fs;
    WriteStore store(fs, c.memory);
    for (const Write& write : c.writes) {
      store.write(write.offset, reinterpret_cast<const uint8_t*>(write.bytes.data()), write.bytes.size());
    }
    ASSERT_TRUE(store.finish().ok());
    expectReadBack(store, c.writes);
  }
}

// The temporary files follow the patch's size, not the offsets it writes at: at their
// peak, merges included, at most twice the text of the script that makes the writes
// (zuta-check(1) says so). Each script is as short as the format allows.
TEST(WriteStoreTest, TemporaryRoomFollowsThePatchsSize) {
  struct Case {
    const char* name;
    int count;
    // The i-th write and the script text that makes it after the one before.
    std::function<std::pair<Write, std::string>(int, std::mt19937&)> make;
  } cases[] = {
      {"scattered one-byte writes over 3 GiB", 200000,
       [](int, std::mt19937& rng) {
         int64_t offset = static_cast<int64_t>(rng() % (3u << 30));
         return std::make_pair(Write{offset, "a"}, "@st" + std::to_string(offset) + "@00");
       }},
      {"one-byte writes that follow each other", 300000,
       [](int i, std::mt19937&) { return std::make_pair(Write{i, "a"}, std::string("@00")); }},
      {"one-byte writes with a skip between", 300000,
       [](int i, std::mt19937&) { return std::make_pair(Write{2 * i, "a"}, std::string("@sk@00")); }},
      {"one-byte text lists", 300000,
       [](int i, std::mt19937&) { return std::make_pair(Write{i, "a"}, std::string("@pa[a]")); }},
      {"the same byte again and again", 300000,
       [](int, std::mt19937&) { return std::make_pair(Write{7, "a"}, std::string("@st7@00")); }},
      {"hex lists of 2000 bytes at random places", 500,
       [](int, std::mt19937& rng) {
         int64_t offset = static_cast<int64_t>(rng() % (1u << 30));
         return std::make_pair(Write{offset, std::string(2000, 'h')},
                               "@st" + std::to_string(offset) + "@hx[" + std::string(4000, '6') + "]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem memory;
    RoomCountingFileSystem fs(memory);
    // A budget that makes dozens of runs, so that they are merged on the way too.
    WriteStore store(fs, 64 * 1024);
    std::mt19937 rng(7);
    int64_t script = 0;
    for (int i = 0; i < c.count; ++i) {
      auto [write, text] = c.make(i, rng);
      script += static_cast<int64_t>(text.size());
      store.write(write.offset, reinterpret_cast<const uint8_t*>(write.bytes.data()), write.bytes.size());
    }
    ASSERT_TRUE(store.finish().ok());
    EXPECT_GT(fs.files(), static_cast<int64_t>(WriteStore::kFanIn)) << "no merge was made";
    EXPECT_LE(fs.peak(), 2 * script) << "script " << script;
    std::unique_ptr<WriteStore::Values> values = store.values();
    int64_t positions = 0;
    for (WriteStore::Piece piece; values->next(&piece);) positions += static_cast<int64_t>(piece.count);
    EXPECT_TRUE(values->status().ok());
    EXPECT_GT(positions, 0);
  }
}

// A temporary file that cannot be made or written is the store's failure, named with its
// reason, never a store that reads back less.
TEST(WriteStoreTest, AFailedTemporaryFileIsTheStoresFailure) {
  class Full final : public ForwardingFileSystem {
   public:
    explicit Full(FileSystem& inner) : ForwardingFileSystem(inner) {}
    Status openTemporary(std::unique_ptr<File>*) override {
      return Status::failed(Status::Op::kOpen, "", FileRole::kTemporary, ENOSPC);
    }
  };
  MemoryFileSystem memory;
  Full fs(memory);
  WriteStore store(fs, 64);
  const uint8_t byte = 1;
  for (int i = 0; i < 100; ++i) store.write(i, &byte, 1);
  Status finished = store.finish();
  EXPECT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), ENOSPC);
}

}  // namespace
}  // namespace zuta
