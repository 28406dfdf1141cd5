#include "tools/patch_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "io/forwarding_file_system.h"
#include "script/ips_patch.h"
#include "script/script_format.h"
#include "tools/tool_test_util.h"

namespace zuta {
namespace {

using testing::platformText;
using testing::RunResult;
using testing::readFile;
using testing::runProgram;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The script for original -> changed, fed in blocks of block bytes, without its preamble.
std::string scriptFor(const std::string& original, const std::string& changed, std::size_t block) {
  PatchDiff diff("o", "c");
  std::string preamble = diff.script();
  diff.script().clear();
  for (std::size_t at = 0; at < changed.size(); at += block) {
    std::size_t n = std::min(block, changed.size() - at);
    std::size_t common = at >= original.size() ? 0 : std::min(n, original.size() - at);
    EXPECT_TRUE(diff.compare(bytes(original) + at, bytes(changed) + at, common));
    EXPECT_TRUE(diff.append(bytes(changed) + at + common, n - common));
  }
  diff.finish();
  EXPECT_EQ(diff.differ(), original != changed);
  return diff.script();
}

std::string hexOf(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : s) hex += {kHex[c >> 4], kHex[c & 0xf]};
  return hex;
}

// original with byte 'X' at each of the offsets.
std::string withChanges(std::string original, std::initializer_list<std::size_t> offsets) {
  for (std::size_t offset : offsets) original[offset] = 'X';
  return original;
}

TEST(PatchDiffTest, WritesRunsAsStartAndHexLists) {
  const std::string dots(40, '.');
  const std::string dots200(200, '.');
  // The longest gap merged at offset 20: 5 bytes with LF line ends, 6 with CR LF.
  const std::size_t gap = 5 + (kLineEnd.size() - 1);
  struct Case {
    const char* name;
    std::string original, changed, script;
  } cases[] = {
      {"same", "abc", "abc", "@nd\n"},
      {"both empty", "", "", "@nd\n"},
      {"first byte", "abc", "Xbc", "@st0\n@hx[58]\n@nd\n"},
      {"last byte", "abc", "abX", "@st2\n@hx[58]\n@nd\n"},
      {"equal bytes after a run are not written", "abcdefgh", "Xbcdefgh", "@st0\n@hx[58]\n@nd\n"},
      {"growth of an empty file", "", "AB", "@st0\n@hx[4142]\n@nd\n"},
      {"growth after equal bytes", "ab", "abc", "@st2\n@hx[63]\n@nd\n"},
      {"a change runs on into the growth", "ab", "aXc", "@st1\n@hx[5863]\n@nd\n"},
      // At offset 20 a new run costs "]\n@st27\n@hx[", 12 bytes with LF line ends: a gap
      // of 5 equal bytes (10 hex digits) is merged, a gap of 6 is not; with CR LF it costs
      // 14 bytes, and a gap of 6 is merged.
      {"longest gap merged", dots, withChanges(dots, {20, 21 + gap}),
       "@st20\n@hx[58" + hexOf(std::string(gap, '.')) + "58]\n@nd\n"},
      {"one byte more split", dots, withChanges(dots, {20, 22 + gap}),
       "@st20\n@hx[58]\n@st" + std::to_string(22 + gap) + "\n@hx[58]\n@nd\n"},
      // Past offset 99 the start command has a third digit: a gap one byte longer is merged there.
      {"longest gap merged at 3 digits", dots200, withChanges(dots200, {95, 97 + gap}),
       "@st95\n@hx[58" + hexOf(std::string(gap + 1, '.')) + "58]\n@nd\n"},
      {"one byte more split at 3 digits", dots200, withChanges(dots200, {95, 98 + gap}),
       "@st95\n@hx[58]\n@st" + std::to_string(98 + gap) + "\n@hx[58]\n@nd\n"},
      {"merged gaps chain", dots, withChanges(dots, {1, 3, 5}), "@st1\n@hx[582e582e58]\n@nd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scriptFor(c.original, c.changed, c.changed.size() + 1), platformText(c.script));
  }
}

TEST(PatchDiffTest, SplitsLongRunsIntoListsOf2000Bytes) {
  std::string original(4500, '\0');
  std::string changed(4500, '\x11');
  std::string script = scriptFor(original, changed, 4096);
  std::string full = "@hx[" + hexOf(std::string(2000, '\x11')) + "]\n";
  EXPECT_EQ(script, platformText("@st0\n" + full + full + "@hx[" + hexOf(std::string(500, '\x11')) + "]\n@nd\n"));
  // Each command text, from after its "@" to the next, stays far below 4096 bytes.
  EXPECT_EQ(full.size() - 1, 4005u);
}

// A list boundary inside a merged gap: the gap's bytes open the next list.
TEST(PatchDiffTest, MergedGapMayOpenTheNextList) {
  std::string original(2010, '.');
  std::string changed = original;
  std::fill(changed.begin(), changed.begin() + 2000, 'X');
  changed[2002] = 'Y';
  EXPECT_EQ(scriptFor(original, changed, 1 << 16),
            platformText("@st0\n@hx[" + hexOf(std::string(2000, 'X')) + "]\n@hx[2e2e59]\n@nd\n"));
}

// The state carried between blocks (an open run, a pending gap) gives the same script
// whatever the block size.
TEST(PatchDiffTest, ScriptDoesNotDependOnBlockSize) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::size_t size = rng() % 3000;
    std::string original(size, '\0');
    for (char& c : original) c = static_cast<char>(rng() % 4);  // few values: many equal bytes
    std::string changed = original;
    for (std::size_t n = rng() % 40; n > 0 && size > 0; --n) {
      std::size_t at = rng() % size;
      for (std::size_t k = rng() % 12; k > 0 && at < size; --k, ++at) changed[at] = static_cast<char>(rng() % 4);
    }
    changed.append(rng() % 3 == 0 ? rng() % 50 : 0, 'g');
    std::string whole = scriptFor(original, changed, changed.size() + 1);
    for (std::size_t block : {1, 2, 7, 64}) {
      SCOPED_TRACE(block);
      EXPECT_EQ(scriptFor(original, changed, block), whole);
    }
  }
}

TEST(PatchDiffTest, PreambleNamesBothFilesWithoutMarkersOrLineEnds) {
  PatchDiff diff("a@b\nc", "@nd\r");
  EXPECT_EQ(diff.script(), platformText("ZUTA 1.2 patch from a?b?c to ?nd?\n"));
}

// A start command holds a signed 32-bit offset: a run may start at 2^31 - 1 and go on
// past it, but none can start further on.
TEST(PatchDiffTest, RefusesARunThatNoStartCommandReaches) {
  constexpr std::size_t kBlock = 1 << 20;
  auto zeros = std::make_unique<unsigned char[]>(kBlock);
  PatchDiff diff("o", "c");
  auto skip = [&](int64_t n) {
    for (; n > 0; n -= static_cast<int64_t>(kBlock)) {
      ASSERT_TRUE(diff.compare(zeros.get(), zeros.get(), std::min<std::size_t>(kBlock, n)));
    }
  };
  skip(PatchDiff::kMaxStart);
  const unsigned char original[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char changed[] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(diff.compare(original, changed, sizeof original));
  EXPECT_EQ(diff.offset(), PatchDiff::kMaxStart + 19);
  EXPECT_NE(diff.script().find(platformText("@st2147483647\n@hx[0101]\n")), std::string::npos);
}

class DiffRunTest : public testing::ToolTest {};

// The two lines after the end command, as sha256sum gives the digests.
const std::string kHelloWorld = "11 bytes, sha256 b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\n";
const std::string kIdentitySame = "original: " + kHelloWorld + "changed: " + kHelloWorld;

TEST_F(DiffRunTest, ExitStatusFollowsCmp) {
  write("orig", "hello world");
  write("same", "hello world");
  write("changed", "hello World!");
  write("short", "hello");
  std::filesystem::create_directory(testing::fsPath(path("dir")));
  const std::string null = testing::kNullDevice;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_part;  // empty: no message at all
  } cases[] = {
      {"same", {"orig", "same"}, 0, "ZUTA 1.2 patch from orig to same\n@nd\n" + kIdentitySame, ""},
      {"differ", {"orig", "changed"}, 1,
       "ZUTA 1.2 patch from orig to changed\n@st6\n@hx[576f726c6421]\n@nd\noriginal: " + kHelloWorld +
           "changed: 12 bytes, sha256 e4ad0102dc2523443333d808b91a989b71c2439d7362aca6538d49f76baaa5ca\n",
       ""},
      {"empty original", {null, "short"}, 1,
       "ZUTA 1.2 patch from " + null + " to short\n@st0\n@hx[68656c6c6f]\n@nd\n"
       "original: 0 bytes, sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "changed: 5 bytes, sha256 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n",
       ""},
      {"file name after --", {"--", "orig", "same"}, 0, "ZUTA 1.2 patch from orig to same\n@nd\n" + kIdentitySame, ""},
      {"shorter", {"orig", "short"}, 2, "", "'short' is shorter than 'orig'; a patch cannot shorten a file"},
      {"shorter, no regular file", {"orig", null}, 2, "", "is shorter than"},
      {"missing", {"orig", "nope"}, 2, "", "zuta-diff: cannot open 'nope': "},
      {"directory", {"dir", "orig"}, 2, "", "zuta-diff: cannot read 'dir': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = diff(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, platformText(c.out));
    if (c.err_part.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
  }
}

// zuta-diff --ips writes an IPS patch, with the exit statuses and refusals of a script;
// a change no record can reach is trouble.
TEST_F(DiffRunTest, IpsPatchesKeepTheExitStatuses) {
  write("orig", "hello world");
  write("same", "hello world");
  write("changed", "hello World!");
  write("short", "hello");
  const std::size_t reach = static_cast<std::size_t>(kIpsLastReachable);
  write("zeros", std::string(reach + 1, '\0'));
  write("last reachable", std::string(reach, '\0') + "x");
  write("past reach", std::string(reach + 1, '\0') + "x");
  const std::string null = testing::kNullDevice;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"same", {"--ips", "orig", "same"}, 0, "PATCHEOF", ""},
      {"differ", {"orig", "--ips", "changed"}, 1, "PATCH" + std::string("\0\0\6\0\6", 5) + "World!EOF", ""},
      {"empty original", {"--ips", null, "short"}, 1, "PATCH" + std::string("\0\0\0\0\5", 5) + "helloEOF", ""},
      {"the last byte a record reaches", {"--ips", "zeros", "last reachable"}, 1,
       "PATCH\xff\xff\xff\xff\xff" + std::string(reach - kIpsMaxOffset, '\0') + "xEOF", ""},
      {"past it", {"--ips", "zeros", "past reach"}, 2, "",
       "zuta-diff: a change at offset 16842750 lies past the last offset an IPS record can reach (16842749)\n"},
      {"shorter", {"--ips", "orig", "short"}, 2, "",
       "zuta-diff: 'short' is shorter than 'orig'; a patch cannot shorten a file\n"},
      {"missing", {"--ips", "orig", "nope"}, 2, "", "zuta-diff: cannot open 'nope': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = diff(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.out == c.out) << run.out.substr(0, 100);
    EXPECT_EQ(run.err, platformText(c.err));
  }
}

// Files of several blocks, with changes on both sides of a block boundary.
TEST_F(DiffRunTest, RunsCrossBlockBoundaries) {
  const std::size_t kBlock = DiffRun::kBlockSize;
  std::string original(2 * kBlock + 100, 'o');
  std::string changed = original;
  changed[kBlock - 1] = 'X';
  changed[kBlock + 2] = 'Y';             // a gap of 2 across the boundary: merged
  changed.replace(2 * kBlock - 3, 6, "ZZZZZZ");
  changed += "tail";
  write("a", original);
  write("b", changed);
  RunResult run = diff({"a", "b"});
  EXPECT_EQ(run.status, 1);
  std::string b = std::to_string(kBlock - 1), c = std::to_string(2 * kBlock - 3),
              d = std::to_string(2 * kBlock + 100);
  std::string script = run.out.substr(0, run.out.find("original: "));
  EXPECT_EQ(script, platformText("ZUTA 1.2 patch from a to b\n@st" + b + "\n@hx[586f6f59]\n@st" + c +
                                 "\n@hx[5a5a5a5a5a5a]\n@st" + d + "\n@hx[7461696c]\n@nd\n"));
}

// When no second thread can be started (a process limit), the run hashes the original
// itself as it streams by, to the same script and identity lines.
TEST_F(DiffRunTest, HashesTheOriginalItselfWithoutASecondThread) {
  std::mt19937 rng(15);
  std::string original = testing::randomBytes(rng, 3 * DiffRun::kBlockSize + 7);
  std::string changed = original + "tail";
  changed[DiffRun::kBlockSize + 1] ^= 1;
  write("a", original);
  write("b", changed);
  std::string want = platformText("ZUTA 1.2 patch from a to b\n@st" + std::to_string(DiffRun::kBlockSize + 1) +
                                  "\n@hx[" + testing::hex(changed.substr(DiffRun::kBlockSize + 1, 1)) + "]\n@st" +
                                  std::to_string(original.size()) + "\n@hx[7461696c]\n@nd\n");
  RunResult threaded = diff({"a", "b"});
  ASSERT_EQ(threaded.status, 1) << threaded.err;
  ASSERT_TRUE(threaded.out.starts_with(want)) << threaded.out.substr(0, 200);
  ASSERT_EQ(threaded.out.find("original: " + std::to_string(original.size()) + " bytes, sha256 "), want.size());

  int starts = 0;
  auto no_thread = [&](std::function<void()>) -> std::thread {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  OpenOptions creating;
  creating.access = OpenOptions::Access::kWrite;
  creating.create = OpenOptions::Create::kNew;
  std::unique_ptr<File> out;
  ASSERT_TRUE(fs_.open(path("script"), FileRole::kOther, creating, &out).ok());
  std::ostringstream err;
  int status = DiffRun(*out, err, fs_, /*progress=*/false, no_thread).run(path("a"), path("b"));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "");
  // The same script but for the names in its first line, which are paths here.
  std::string script = read("script");
  EXPECT_EQ(script.substr(script.find('\n')), threaded.out.substr(threaded.out.find('\n')));
}

// A file system whose files, by name, change as a test wants while zuta-diff reads them.
class ChangingFileSystem final : public ForwardingFileSystem {
 public:
  enum class Change {
    kGrowsWhileRead,  // after its first read, more bytes are appended to it on disk
    kSizeSaysMore,    // its info gives a size larger than its bytes, as files under /sys do
  };
  explicit ChangingFileSystem(std::map<std::string, Change> changes)
      : ForwardingFileSystem(systemFileSystem()), changes_(std::move(changes)) {}

 protected:
  std::unique_ptr<File> wrap(std::unique_ptr<File> inner) override {
    auto found = changes_.find(inner->name());
    if (found == changes_.end()) return inner;
    return std::make_unique<Changing>(std::move(inner), found->second);
  }

 private:
  class Changing final : public File {
   public:
    Changing(std::unique_ptr<File> inner, Change change)
        : File(inner->name(), inner->role()), inner_(std::move(inner)), change_(change) {}
    IoResult read(void* buffer, std::size_t count) override { return grown(inner_->read(buffer, count)); }
    IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
      return grown(inner_->readAt(buffer, count, offset));
    }
    IoResult append(const void* bytes, std::size_t count) override { return inner_->append(bytes, count); }
    IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
      return inner_->writeAt(bytes, count, offset);
    }
    IoResult sync() override { return inner_->sync(); }
    IoResult size() override { return inner_->size(); }
    IoResult info(FileInfo* info) override {
      IoResult got = inner_->info(info);
      if (got.ok() && change_ == Change::kSizeSaysMore) info->size += 4096;
      return got;
    }
    IoResult lock(LockKind kind, bool wait) override { return inner_->lock(kind, wait); }
    IoResult setBlocking() override { return inner_->setBlocking(); }
    void dropCache(int64_t offset, int64_t length) override { inner_->dropCache(offset, length); }

   private:
    IoResult grown(IoResult got) {
      if (change_ == Change::kGrowsWhileRead && !grown_ && got.ok() && got.value > 0) {
        grown_ = true;
        std::unique_ptr<File> again;
        OpenOptions appending;
        appending.access = OpenOptions::Access::kWrite;
        if (systemFileSystem().open(name(), FileRole::kOther, appending, &again).ok()) {
          IoResult end = again->size();
          (void)again->writeAt("more", 4, end.value);
        }
      }
      return got;
    }
    std::unique_ptr<File> inner_;
    Change change_;
    bool grown_ = false;
  };

  std::map<std::string, Change> changes_;
};

// The identity lines name the bytes zuta-diff read: their count is the size, whatever
// the file's info says; a regular file whose size at the end is not its size at the start
// changed while it was read, and no patch is made of it, IPS patches included.
TEST_F(DiffRunTest, IdentityNamesTheBytesRead) {
  using Change = ChangingFileSystem::Change;
  const std::string hello_world = "11 bytes, sha256 b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  struct Case {
    const char* name;
    std::map<std::string, Change> changes;
    int status;
    std::string identity;  // the lines after @nd
    std::string err;
  } cases[] = {
      {"files that stay as they are", {}, 1,
       "original: " + hello_world + "\nchanged: 16 bytes, sha256 ", ""},
      {"the original grows while it is read", {{path("orig"), Change::kGrowsWhileRead}}, 2, "",
       "zuta-diff: '" + path("orig") + "' changed while it was read; no patch is written for it\n"},
      {"the changed file grows while it is read", {{path("changed"), Change::kGrowsWhileRead}}, 2, "",
       "zuta-diff: '" + path("changed") + "' changed while it was read; no patch is written for it\n"},
      {"an original whose info says more than it holds", {{path("orig"), Change::kSizeSaysMore}}, 1,
       "original: " + hello_world + "\nchanged: 16 bytes, sha256 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("orig", "hello world");
    write("changed", "hello World, too");
    ChangingFileSystem fs(c.changes);
    OpenOptions creating;
    creating.access = OpenOptions::Access::kWrite;
    creating.create = OpenOptions::Create::kIfMissing;
    remove("script");
    std::unique_ptr<File> out;
    ASSERT_TRUE(systemFileSystem().open(path("script"), FileRole::kOther, creating, &out).ok());
    std::ostringstream err;
    EXPECT_EQ(DiffRun(*out, err, fs).run(path("orig"), path("changed")), c.status);
    EXPECT_EQ(err.str(), c.err);
    // An IPS patch names no file, but one made while a file changed is refused the same.
    std::string script = read("script");
    {
      write("orig", "hello world");
      write("changed", "hello World, too");
      ChangingFileSystem ips_fs(c.changes);
      std::unique_ptr<File> ips_out;
      remove("ips");
      ASSERT_TRUE(systemFileSystem().open(path("ips"), FileRole::kOther, creating, &ips_out).ok());
      std::ostringstream ips_err;
      EXPECT_EQ(DiffRun(*ips_out, ips_err, ips_fs).runIps(path("orig"), path("changed")), c.status);
      EXPECT_EQ(ips_err.str(), c.err);
      EXPECT_EQ(read("ips").ends_with("EOF"), c.status == 1) << "the patch ends only for files that held";
    }
    const std::string end = platformText("@nd\n");
    std::size_t identity = script.find(end);
    if (c.identity.empty()) {
      EXPECT_EQ(script.find("original: "), std::string::npos) << script;
    } else {
      ASSERT_NE(identity, std::string::npos) << script;
      EXPECT_TRUE(script.substr(identity + end.size()).starts_with(platformText(c.identity))) << script;
    }
  }

  // A file whose info gives no size (as under /proc): the size is the count of its bytes.
  std::string version = readFile("/proc/version");
  if (version.empty()) GTEST_SKIP() << "no /proc/version";
  write("copy", version);
  RunResult run = diff({"/proc/version", "copy"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(platformText("@nd\noriginal: " + std::to_string(version.size()) + " bytes, sha256 ")),
            std::string::npos)
      << run.out;
}

// One FIFO named twice is one file: read once, it is the same as itself.
TEST_F(DiffRunTest, TheSameFifoTwiceIsTheSameFile) {
  if (testing::kWindows) GTEST_SKIP() << "needs a FIFO and a shell";
  ASSERT_TRUE(testing::makeFifo(path("fifo")));
  // The shell writes into the FIFO while zuta-diff reads it from both names.
  RunResult run = shell("printf 'hello world' > fifo & exec " + std::string(ZUTA_DIFF_BINARY) + " fifo fifo");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "ZUTA 1.2 patch from fifo to fifo\n@nd\n" + kIdentitySame);
}

}  // namespace
}  // namespace zuta
