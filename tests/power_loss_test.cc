// Power loss in the middle of a run. The calls of a run are recorded by the test file
// layer; from them come the states a disk can be left in when the power goes at any call:
// what was synced, plus any part of each file's unsynced writes (whole, dropped, or torn
// at 512- or 4096-byte sectors, in program order or not, the file's size on disk before
// its data so that the gap reads as zeros), and a new name only once it was made durable
// (see namesDurableAfter). In every state, applying the undo file found there with zuta must give back
// every byte the target held before the run; where the run's undo file is not there yet,
// no target byte may have changed, and an earlier undo file must still be under a name.
#include <iostream>
#include <sstream>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "run/patch_run.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

using Kind = FaultFileSystem::Kind;

constexpr int kStatesPerWorkload = 80;

// A change a disk may or may not have taken when the power went.
struct Event {
  enum Type { kWrite, kSync, kCreate, kRename, kSyncFolder } type;
  uint64_t inode = 0;
  int64_t offset = 0;
  std::string data = {};
  std::string name = {};  // kCreate: the new name; kRename: the old one
  std::string to = {};    // kRename: the new name
};

std::vector<Event> eventsOf(const std::vector<FaultFileSystem::Call>& calls, const std::string& dir) {
  auto local = [&dir](const std::string& path) { return utf8Of(fsPath(path).lexically_relative(fsPath(dir))); };
  std::vector<Event> events;
  for (const FaultFileSystem::Call& call : calls) {
    if (!call.result.ok()) continue;
    switch (call.kind) {
      case Kind::kAppend:
      case Kind::kWriteAt:
        if (!call.data.empty()) events.push_back({Event::kWrite, call.inode, call.offset, call.data});
        break;
      case Kind::kSync:
        events.push_back({Event::kSync, call.inode});
        break;
      case Kind::kOpen:
        if (call.created) events.push_back({Event::kCreate, call.inode, 0, "", local(call.path)});
        break;
      case Kind::kRename:
        events.push_back({Event::kRename, call.inode, 0, "", local(call.path), local(call.to)});
        break;
      case Kind::kSyncFolder:
        events.push_back({Event::kSyncFolder});
        break;
      default:
        break;
    }
  }
  return events;
}

// Whether the names made before event are durable once it is done. POSIX: a sync of
// their folder. Windows has no folder to sync: NTFS records names in its metadata journal,
// which a file's FlushFileBuffers commits up to then, whichever file it is.
bool namesDurableAfter(const Event& event) {
  return event.type == (kWindows ? Event::kSync : Event::kSyncFolder);
}

// The file under path (not followed if a link), as the test file layer tells files apart.
uint64_t inodeOf(const std::string& path) {
  FileInfo info;
  EXPECT_TRUE(systemFileSystem().lookUp(path, /*follow_links=*/false, &info).ok()) << path;
  return info.id.index;
}

// The files and names on disk after the power went at one moment.
struct DiskState {
  std::map<std::string, uint64_t> names;
  std::map<uint64_t, std::string> contents;
};

class CrashStates {
 public:
  CrashStates(std::map<std::string, uint64_t> names, std::map<uint64_t, std::string> contents, std::vector<Event> events)
      : names_(std::move(names)), contents_(std::move(contents)), events_(std::move(events)) {}

  std::size_t moments() const { return events_.size() + 1; }

  // The index of the first write to inode, or events_.size() when there is none.
  std::size_t firstWriteTo(uint64_t inode) const {
    auto write = std::find_if(events_.begin(), events_.end(),
                              [inode](const Event& e) { return e.type == Event::kWrite && e.inode == inode; });
    return static_cast<std::size_t>(write - events_.begin());
  }

  // One state the disk can be in when the power goes before events_[crash].
  DiskState at(std::size_t crash, std::mt19937& rng) const {
    DiskState state{names_, contents_};
    // Names: those made before they were last made durable last; of the later ones, the
    // journal has kept some first ones.
    std::size_t folder_synced = 0;
    for (std::size_t i = 0; i < crash; ++i) {
      if (namesDurableAfter(events_[i])) folder_synced = i + 1;
    }
    std::vector<std::size_t> name_events;
    for (std::size_t i = 0; i < crash; ++i) {
      if (events_[i].type == Event::kCreate || events_[i].type == Event::kRename) name_events.push_back(i);
    }
    std::size_t later = std::count_if(name_events.begin(), name_events.end(), [&](std::size_t i) { return i >= folder_synced; });
    std::size_t kept_later = later == 0 ? 0 : rng() % (later + 1);
    for (std::size_t i : name_events) {
      if (i >= folder_synced && kept_later-- == 0) break;
      const Event& e = events_[i];
      if (e.type == Event::kCreate) {
        state.names[e.name] = e.inode;
      } else if (state.names.count(e.name)) {
        state.names[e.to] = state.names[e.name];
        state.names.erase(e.name);
      }
    }
    // Data: each file's writes up to its last sync, then a choice of the later ones.
    std::map<uint64_t, std::size_t> synced;
    for (std::size_t i = 0; i < crash; ++i) {
      if (events_[i].type == Event::kSync) synced[events_[i].inode] = i;
    }
    std::map<uint64_t, std::vector<const Event*>> unsynced;
    for (std::size_t i = 0; i < crash; ++i) {
      const Event& e = events_[i];
      if (e.type != Event::kWrite) continue;
      auto last_sync = synced.find(e.inode);
      if (last_sync != synced.end() && i < last_sync->second) {
        put(state.contents[e.inode], e.offset, e.data);
      } else {
        unsynced[e.inode].push_back(&e);
      }
    }
    for (auto& [inode, writes] : unsynced) tear(state.contents[inode], writes, rng);
    return state;
  }

 private:
  static void put(std::string& file, int64_t offset, std::string_view bytes) {
    auto at = static_cast<std::size_t>(offset);
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), '\0');
    file.replace(at, bytes.size(), bytes);
  }

  // Some of writes reach file: whole, not at all, or some of their sectors.
  static void tear(std::string& file, std::vector<const Event*> writes, std::mt19937& rng) {
    std::size_t logical = file.size();
    for (const Event* e : writes) logical = std::max(logical, static_cast<std::size_t>(e->offset) + e->data.size());
    if (rng() % 2) std::shuffle(writes.begin(), writes.end(), rng);
    int64_t sector = rng() % 2 ? 512 : 4096;
    for (const Event* e : writes) {
      unsigned fate = rng() % 3;
      if (fate == 0) continue;
      int64_t end = e->offset + static_cast<int64_t>(e->data.size());
      for (int64_t at = e->offset; at < end;) {
        int64_t piece_end = std::min(end, (at / sector + 1) * sector);
        if (fate == 1 || rng() % 2) {
          put(file, at, std::string_view(e->data).substr(static_cast<std::size_t>(at - e->offset),
                                                          static_cast<std::size_t>(piece_end - at)));
        }
        at = piece_end;
      }
    }
    // The size may have reached the disk before the data.
    if (rng() % 2 && file.size() < logical) file.resize(logical, '\0');
  }

  std::map<std::string, uint64_t> names_;
  std::map<uint64_t, std::string> contents_;
  std::vector<Event> events_;
};

// One run recorded: the target T (absent when empty is nullopt), the patch P.PAT, and
// optionally an earlier undo file P.old.
struct Workload {
  const char* name;
  std::optional<std::string> target;
  std::string patch;
  std::optional<std::string> earlier_undo;
};

std::string scatteredPatch(std::mt19937& rng, std::size_t size, int writes) {
  std::string script = "scattered\n";
  for (int i = 0; i < writes; ++i) {
    script += "@st" + std::to_string(rng() % size) + "\n";
    script += i % 3 == 0 ? "@" + std::to_string(10 + rng() % 246) + "\n" : "@hx[" + hex(randomBytes(rng, 1 + rng() % 8)) + "]\n";
  }
  return script + "@nd\n";
}

std::string densePatch(std::mt19937& rng, std::size_t size) {
  std::string script = "dense\n@st0\n";
  for (std::size_t done = 0; done < size; done += 2000) script += "@hx[" + hex(randomBytes(rng, 2000)) + "]\n";
  return script + "@nd\n";
}

// True when the target on disk holds bytes the run wrote: one of the original bytes is
// changed, or a byte past the original's end is not the zero of a size that reached the
// disk before its data.
bool holdsRunBytes(const std::string& original, const std::string& now) {
  return now.compare(0, original.size(), original) != 0 ||
         (now.size() > original.size() && now.find_first_not_of('\0', original.size()) != std::string::npos);
}

class PowerLossTest : public TempDirTest {
 protected:
  // What the states of one workload came to.
  struct Explored {
    int changed = 0;        // states in which the target held bytes the run wrote
    std::size_t lost = 0;   // original bytes not back after the undo file was applied
  };

  // Records workload's run, then checks kStatesPerWorkload crash states.
  Explored explore(const Workload& w, uint32_t rng_start) {
    std::string run_dir = path(std::string("run-") + w.name);
    std::filesystem::create_directory(fsPath(run_dir));
    std::map<std::string, uint64_t> names;
    std::map<uint64_t, std::string> contents;
    auto setUp = [&](const std::string& name, const std::string& bytes) {
      writeFile(run_dir + "/" + name, bytes);
      uint64_t inode = inodeOf(run_dir + "/" + name);
      names[name] = inode;
      contents[inode] = bytes;
    };
    if (w.target) setUp("T", *w.target);
    setUp("P.PAT", w.patch);
    if (w.earlier_undo) setUp("P.old", *w.earlier_undo);
    uint64_t earlier = w.earlier_undo ? names["P.old"] : 0;

    FaultFileSystem recording;
    const std::string target = run_dir + "/T";
    const std::string patch = run_dir + "/P.PAT";
    const char* argv[] = {"zuta", target.c_str(), patch.c_str(), nullptr};
    std::ostringstream out, err;
    EXPECT_EQ(PatchRun(out, err, recording).run(3, argv), 0) << out.str();
    uint64_t undo = inodeOf(run_dir + "/P.old");
    uint64_t target_inode = inodeOf(target);

    CrashStates states(names, contents, eventsOf(recording.calls(), run_dir));
    const std::size_t first_target_write = states.firstWriteTo(target_inode);
    std::mt19937 rng(rng_start);
    std::string original = w.target.value_or("");
    Explored explored;
    for (int s = 0; s < kStatesPerWorkload; ++s) {
      // Every other moment comes after the run's first write to the target, so that the
      // states with target bytes changed are not left to chance.
      std::size_t crash = s % 2 == 1 && first_target_write < states.moments() - 1
                              ? first_target_write + 1 + rng() % (states.moments() - 1 - first_target_write)
                              : rng() % states.moments();
      DiskState state = states.at(crash, rng);
      std::string dir = path("state");
      std::filesystem::remove_all(fsPath(dir));
      std::filesystem::create_directory(fsPath(dir));
      for (const auto& [name, inode] : state.names) writeFile(dir + "/" + name, state.contents[inode]);
      if (state.names.count("T") && holdsRunBytes(original, state.contents[state.names["T"]])) ++explored.changed;
      if (earlier != 0) {
        bool kept = std::any_of(state.names.begin(), state.names.end(), [&](const auto& n) {
          return n.second == earlier && state.contents[earlier] == *w.earlier_undo;
        });
        EXPECT_TRUE(kept) << w.name << ": the earlier undo file is gone, crash before event " << crash;
      }
      auto undo_name = state.names.find("P.old");
      if (undo_name != state.names.end() && undo_name->second == undo) {
        std::string state_target = dir + "/T";
        std::string state_undo = dir + "/P.old";
        const char* undo_argv[] = {"zuta", state_target.c_str(), state_undo.c_str(), nullptr};
        std::ostringstream ignored;
        PatchRun(ignored, ignored, systemFileSystem()).run(3, undo_argv);
      }
      std::string now = fileExists(dir + "/T") ? readFile(dir + "/T") : "";
      std::size_t state_lost = 0;
      for (std::size_t i = 0; i < original.size(); ++i) state_lost += i >= now.size() || now[i] != original[i];
      EXPECT_EQ(state_lost, 0u) << w.name << ": bytes lost in a crash before event " << crash << " of "
                                << states.moments() - 1;
      explored.lost += state_lost;
    }
    return explored;
  }
};

TEST_F(PowerLossTest, NoStateLosesAnOriginalByte) {
  std::mt19937 rng(20261222);
  const std::string game = readFile(ZUTA_EXAMPLES_DIR "/GAME.EXE");
  const std::string fix = readFile(ZUTA_EXAMPLES_DIR "/FIX.PAT");
  const std::string four_mib = randomBytes(rng, 4 << 20);
  const std::string twelve_mib = randomBytes(rng, 3 * WriteBatcher::kFullBytes);
  std::string earlier = "ZUTA 1.2 unpatch file for T\n@st0\n@hx[" + hex(randomBytes(rng, 1500)) + "]\n@st300\n@77\n@nd\n";
  const Workload workloads[] = {
      {"a few commands", game, fix, std::nullopt},
      {"10000 scattered writes in 4 MiB", four_mib, scatteredPatch(rng, 4 << 20, 10000), std::nullopt},
      {"12 MiB of dense lists, three commits", twelve_mib, densePatch(rng, twelve_mib.size()), std::nullopt},
      {"an earlier undo file present", game, fix, earlier},
      {"a target that did not exist", std::nullopt, fix, std::nullopt},
  };
  uint32_t rng_start = 1;
  for (const Workload& w : workloads) {
    SCOPED_TRACE(w.name);
    Explored explored = explore(w, rng_start++);
    std::cout << "[ states   ] " << w.name << ": " << kStatesPerWorkload << " crash states, " << explored.changed
              << " with target bytes changed, " << explored.lost << " bytes lost\n";
    // States with no byte written prove nothing; every workload must reach some that hold
    // the run's bytes, or the crash moments drawn miss what matters.
    EXPECT_GT(explored.changed, 0) << "no state held a byte the run wrote";
  }
}

}  // namespace
}  // namespace zuta::testing
