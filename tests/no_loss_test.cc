// Ordinary situations that once ended with exit status 0 and original bytes no undo file
// could bring back: two runs sharing an undo name, a target renamed while the run waits,
// closed standard streams, queries and reads that fail, an undo file applied to another
// file, links under the undo name. Each ends with the right message, changes no other
// file, and leaves undo files that, applied newest first, give every original byte back.
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "script/script_format.h"
#include "test_util.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zuta::testing {
namespace {

namespace fs = std::filesystem;
using Kind = FaultFileSystem::Kind;
using namespace std::string_literals;

constexpr char kPatch[] = "Fix\n@st10\n@hx[414243]\n@st4000\n@pa[xyz]\n@nd\n";

class NoLossTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    original_ = pattern(4096, 13);
    write("GAME.EXE", original_);
    write("FIX.PAT", kPatch);
  }

  // The regular files of the folder and of its sub-folders, but for the output files of
  // the programs run, by name.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(fsPath(dir_))) {
      std::string name = utf8Of(fs::relative(entry.path(), fsPath(dir_)));
      std::replace(name.begin(), name.end(), static_cast<char>(fs::path::preferred_separator), '/');
      if (entry.is_symlink() || !entry.is_regular_file() || name.starts_with(".")) continue;
      found[name] = readFile(entry.path().string());
    }
    return found;
  }

  // Applies each undo file of target that the folder holds (a kept one too), newest
  // first: FIX.old, then the kept ones from the highest number down.
  void applyUndoFiles(const std::string& target) const {
    std::vector<std::string> undo_files = {"FIX.old"};
    for (int n = 16; n >= 1; --n) undo_files.push_back("FIX.old.~" + std::to_string(n) + "~");
    for (const std::string& undo : undo_files) {
      if (!fs::is_regular_file(fs::symlink_status(fsPath(path(undo))))) continue;
      // Runs inside the test name the target by its whole path.
      std::string undo_text = read(undo);
      if (!undo_text.starts_with(platformText(std::string(kUndoHeader) + target + "\n")) &&
          !undo_text.starts_with(platformText(std::string(kUndoHeader) + path(target) + "\n"))) {
        continue;
      }
      RunResult applied = zuta({target, undo});
      EXPECT_TRUE(applied.status == 0 || applied.out == platformText(kBanner + kPrematureEnd)) << undo << ": " << applied.out;
    }
  }

  // What a run of FIX.PAT leaves in GAME.EXE.
  std::string patched() const {
    std::string bytes = original_;
    bytes.replace(10, 3, "ABC");
    bytes.replace(4000, 3, "xyz");
    return bytes;
  }

  std::string original_;
};

// One row: a situation set up, then a run of zuta in it.
struct Situation {
  const char* name;
  std::function<void()> setup;
  std::function<RunResult()> run;
  int status;
  std::string out;  // all of standard output
  std::string err;
  // What GAME.EXE holds once the undo files are applied: the original, or, for a run that
  // wrote no undo file, what it left.
  bool restorable = true;
  // Files besides GAME.EXE and the undo files that the setup makes and the run may change.
  std::vector<std::string> may_change = {};
  // Needs what only POSIX has: a shell, symbolic links, a FIFO, a file size limit.
  bool posix_only = false;
};

TEST_F(NoLossTest, EverySituationEndsRestorable) {
  const std::string game = path("GAME.EXE");
  const std::string kept = "zuta: kept the earlier undo file as 'FIX.old.~1~'\n";
  const std::string kept_link = "zuta: kept the symbolic link as 'FIX.old.~1~'\n";
  const std::string cannot_read_game = "zuta: cannot read '" + game + "': " + std::strerror(EIO) + "\n";
  // Several commits, so that a failure in the middle finds target bytes written.
  std::string large = "@st0\n";
  while (large.size() < 3 * WriteBatcher::kFullBytes) large += "@st0\n@hx[" + hex(pattern(2000, 3)) + "]\n";
  large += "@nd\n";
  auto zutaIn = [this](const std::string& command) {
    return runProgram("/bin/sh", {"-c", command, ZUTA_BINARY}, dir_);
  };
  auto patchOnce = [this] { ASSERT_EQ(zuta({"GAME.EXE", "FIX.PAT"}).status, 0); };
  auto plainRun = [this] { return zuta({"GAME.EXE", "FIX.PAT"}); };
  auto faultyRun = [this](const std::function<void(FaultFileSystem&)>& plan) {
    return [this, plan] {
      FaultFileSystem faulty;
      plan(faulty);
      // Its messages as the program would print them on this platform.
      RunResult run = zutaOver(faulty, "GAME.EXE", "FIX.PAT");
      run.out = platformText(run.out);
      run.err = platformText(run.err);
      return run;
    };
  };
  const std::string banner = kBanner;

  const Situation cases[] = {
      {"an earlier undo file, and standard error closed: the note goes nowhere", patchOnce,
       [&] { return zutaIn("exec \"$0\" GAME.EXE FIX.PAT 2>&-"); }, 0, banner, "", true, {}, true},
      {"standard output closed: the banner goes nowhere", patchOnce,
       [&] { return zutaIn("exec \"$0\" GAME.EXE FIX.PAT >&-"); }, 0, "", kept, true, {}, true},
      {"every standard stream closed", {}, [&] { return zutaIn("exec \"$0\" GAME.EXE FIX.PAT <&- >&- 2>&-"); }, 0,
       "", "", true, {}, true},
      {"an empty file under the undo name is kept", [this] { write("FIX.old", ""); }, plainRun, 0, banner, kept},
      {"a dangling link under the undo name is kept; nothing is made where it points",
       [this] {
         fs::create_directory(path("elsewhere"));
         fs::create_symlink("elsewhere/undo", path("FIX.old"));
       },
       plainRun, 0, banner, kept_link, true, {}, true},
      {"a link to /dev/null under the undo name is kept",
       [this] { fs::create_symlink("/dev/null", path("FIX.old")); }, plainRun, 0, banner, kept_link, true, {}, true},
      {"a FIFO with no reader under the undo name",
       [this] { ASSERT_TRUE(makeFifo(path("FIX.old"))); }, plainRun, 1,
       banner + "file error: Cannot create 'FIX.old'.\n",
       "zuta: cannot create 'FIX.old': "s + std::strerror(ENXIO) + "\n" + notChanged("GAME.EXE"), true, {}, true},
      {"the target's size cannot be known", {},
       faultyRun([&](FaultFileSystem& f) { f.fail(Kind::kSize, 1, EIO, game); }), 1,
       banner + "file error: Cannot read '" + game + "'.\n", cannot_read_game + notChanged(game)},
      {"the target's identity cannot be known", {},
       faultyRun([&](FaultFileSystem& f) { f.fail(Kind::kInfo, 1, EIO, game); }), 1,
       banner + "file error: Cannot read '" + game + "'.\n", cannot_read_game + notChanged(game)},
      {"the undo file of another file",
       [this] {
         write("OTHER.BIN", "other");
         ASSERT_EQ(zuta({"OTHER.BIN", "FIX.PAT"}).status, 0);
       },
       [this] { return zuta({"GAME.EXE", "FIX.old"}); }, 1,
       banner + "file error: 'FIX.old' is the undo file of 'OTHER.BIN', not of 'GAME.EXE'.\n",
       notChanged("GAME.EXE")},
      {"the undo file of a file of the same name in another folder applies",
       [this] {
         fs::create_directory(fsPath(path("copy")));
         write("copy/GAME.EXE", original_);
         ASSERT_EQ(zuta({"copy/GAME.EXE", "FIX.PAT"}).status, 0);
       },
       [this] { return zuta({"GAME.EXE", "FIX.old"}); }, 0, banner, "", true, {"copy/GAME.EXE"}},
      {"a patch whose name merely ends in old writes no undo file, and says so",
       [this] { write("threshold", kPatch); }, [this] { return zuta({"GAME.EXE", "threshold"}); }, 0, banner,
       "zuta: 'threshold' is taken for an undo file because its name ends in \"old\": no undo file is written\n",
       false},
      {"a read error in the middle of the patch", [&] { write("FIX.PAT", large); },
       faultyRun([&](FaultFileSystem& f) { f.fail(Kind::kRead, 150, EIO, path("FIX.PAT")); }), 1,
       banner + "file error: Cannot read '" + path("FIX.PAT") + "'.\n",
       "zuta: cannot read '" + path("FIX.PAT") + "': " + std::strerror(EIO) + "\n" +
           changedInPart(game, path("FIX.old"))},
      {"memory runs out after target bytes were written", [&] { write("FIX.PAT", large); },
       faultyRun([&](FaultFileSystem& f) { f.throwBadAlloc(Kind::kWriteAt, 2, game); }), 1,
       banner + "error: out of memory.\n", changedInPart(game, path("FIX.old"))},
      {"memory runs out on the thread that syncs the undo file", [&] { write("FIX.PAT", large); },
       faultyRun([](FaultFileSystem& f) { f.throwBadAlloc(Kind::kSync, 1); }), 1,
       banner + "error: out of memory.\n", notChanged(game)},
      {"another run makes the undo file between the look and the create", {},
       faultyRun([&](FaultFileSystem& f) { f.fail(Kind::kOpen, 1, EEXIST, path("FIX.old")); }), 0, banner, ""},
      {"an interrupted sync of the undo file's folder is asked again", {},
       faultyRun([](FaultFileSystem& f) { f.fail(Kind::kSyncFolder, 1, EINTR); }), 0, banner, ""},
      {"a file size limit: the write fails instead of killing the run",
       [this] { write("FIX.PAT", "@st0\n@65\n@st9000\n@66\n@nd\n"); },
       [&] { return zutaIn("ulimit -f 16 && exec \"$0\" GAME.EXE FIX.PAT"); }, 1,
       banner + "file error: Cannot write 'GAME.EXE'.\n",
       "zuta: cannot write 'GAME.EXE': "s + std::strerror(EFBIG) + "\n" + changedInPart("GAME.EXE", "FIX.old"), true,
       {}, true},
  };
  for (const Situation& c : cases) {
    SCOPED_TRACE(c.name);
    if (kWindows && c.posix_only) continue;
    for (const auto& entry : fs::directory_iterator(fsPath(dir_))) fs::remove_all(entry.path());
    write("GAME.EXE", original_);
    write("FIX.PAT", kPatch);
    if (c.setup) c.setup();
    // The setup's own run is undone: the situation starts from the original.
    write("GAME.EXE", original_);
    std::map<std::string, std::string> before = files();
    RunResult run = c.run();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, platformText(c.out));
    EXPECT_EQ(run.err, platformText(c.err));
    // No file but the target and the undo files changed, or was made.
    std::map<std::string, std::string> after = files();
    for (const auto& [name, bytes] : before) {
      if (name == "GAME.EXE" || name.starts_with("FIX.old")) continue;
      if (std::find(c.may_change.begin(), c.may_change.end(), name) != c.may_change.end()) continue;
      EXPECT_TRUE(after.count(name) && after[name] == bytes) << name << " changed";
    }
    for (const auto& entry : after) {
      EXPECT_TRUE(before.count(entry.first) || entry.first.starts_with("FIX.old")) << entry.first << " was made";
    }
    applyUndoFiles("GAME.EXE");
    std::string want = c.restorable ? original_ : patched();
    EXPECT_TRUE(read("GAME.EXE").substr(0, original_.size()) == want) << "original bytes are lost";
  }
}

// The undo file holds the target's bytes: no one may read it who may not read the target.
#ifdef _WIN32
TEST_F(NoLossTest, UndoFileIsNoWiderOpenThanItsTarget) { GTEST_SKIP() << "file modes are POSIX's"; }
#else
TEST_F(NoLossTest, UndoFileIsNoWiderOpenThanItsTarget) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (mode_t mode : {0600, 0640, 0644, 0666}) {
    SCOPED_TRACE(mode);
    remove("FIX.old");
    write("GAME.EXE", original_);
    ASSERT_EQ(::chmod(path("GAME.EXE").c_str(), mode), 0);
    ASSERT_EQ(zuta({"GAME.EXE", "FIX.PAT"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path("FIX.old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, ((mode & 0666) | 0600) & ~mask);
  }
}

#endif

// Standard output a pipe that nobody reads: the run goes on to its end, as with any
// standard output, instead of dying of SIGPIPE halfway.
#ifdef _WIN32
TEST_F(NoLossTest, StandardOutputIntoAClosedPipe) { GTEST_SKIP() << "SIGPIPE is POSIX's"; }
#else
TEST_F(NoLossTest, StandardOutputIntoAClosedPipe) {
  write("FIX.old", "an earlier undo file");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, path(".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  const char* argv[] = {ZUTA_BINARY, "GAME.EXE", "FIX.PAT", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, ZUTA_BINARY, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(".err"), "zuta: kept the earlier undo file as 'FIX.old.~1~'\n");
  EXPECT_TRUE(read("GAME.EXE") == patched());
  EXPECT_EQ(read("FIX.old.~1~"), "an earlier undo file");
}

#endif

}  // namespace
}  // namespace zuta::testing
