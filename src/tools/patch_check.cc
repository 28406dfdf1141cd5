#include "tools/patch_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "io/file_handle.h"
#include "run/progress_line.h"
#include "run/script_runner.h"
#include "run/undo_names.h"
#include "script/command_interpreter.h"
#include "script/hex.h"
#include "script/script_format.h"
#include "script/target_file.h"
#include "script/undo_header.h"
#include "tools/patch_identity.h"
#include "tools/script_warnings.h"
#include "tools/sha256.h"

namespace zuta {
namespace {

constexpr std::string_view kPastEnd = "past end";
constexpr std::size_t kOutputChunk = 64 * 1024;
constexpr int64_t kBlock = WrittenBytes::kBlockSize;
// Commands looked at together for the verdict: 16 MiB of them.
constexpr std::size_t kVerdictBatch = 1 << 20;

int digits(int64_t value) {
  int count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

std::string count(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

// One block of the target and of the written values, read when a position asks for it.
class BlockView {
 public:
  BlockView(FileSystem& fs, int target_fd, WrittenBytes& written) : fs_(fs), target_fd_(target_fd), written_(written) {}

  // Reads the block holding offset unless it is the one held; false on a read error.
  bool load(int64_t offset) {
    int64_t begin = offset / kBlock * kBlock;
    if (begin == begin_) return true;
    begin_ = -1;
    // A missing target (no descriptor) holds nothing.
    IoResult got = target_fd_ < 0 ? IoResult{} : readAll(fs_, target_fd_, now_, kBlock, begin);
    if (!got.ok() || !written_.readBlock(begin, marks_, values_).ok()) return false;
    begin_ = begin;
    now_length_ = got.value;
    return true;
  }
  // The byte the target holds at offset now, or -1 past its end; load() first.
  int now(int64_t offset) const { return offset - begin_ < now_length_ ? now_[offset - begin_] : -1; }
  bool written(int64_t offset) const { return marks_[offset - begin_] != 0; }
  int value(int64_t offset) const { return values_[offset - begin_]; }

 private:
  FileSystem& fs_;
  int target_fd_;
  WrittenBytes& written_;
  int64_t begin_ = -1;
  int64_t now_length_ = 0;
  unsigned char now_[kBlock];
  unsigned char marks_[kBlock];
  unsigned char values_[kBlock];
};

// Hands each text to the warnings and keeps the end command's, where a patch from
// zuta-diff names its files.
class CheckObserver final : public TextObserver {
 public:
  explicit CheckObserver(ScriptWarnings& warnings) : warnings_(warnings) {}

  void seen(std::string_view text, int64_t line) override {
    warnings_.seen(text, line);
    if (text.starts_with(kEndCommand)) end_text_ = text;
  }

  const std::string& endText() const { return end_text_; }

 private:
  ScriptWarnings& warnings_;
  std::string end_text_;
};

}  // namespace

int PatchCheck::run(const std::string& target_name, const std::string& patch_name) {
  IoResult opened;
  FileHandle target = FileHandle::open(fs_, target_name, O_RDONLY, 0, &opened);
  // zuta creates a missing target: every byte then lies past its end.
  std::string target_state = !target.isOpen() && opened.error == ENOENT ? "does not exist" : "";
  if (!target.isOpen() && target_state.empty()) {
    err_ << "zuta-check: cannot open '" << target_name << "': " << std::strerror(opened.error) << "\n";
    return kCannotRead;
  }
  struct stat st;
  if (target.isOpen() && fs_.fstat(target.fd(), &st).ok() && S_ISDIR(st.st_mode)) {
    err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(EISDIR) << "\n";
    return kCannotRead;
  }
  if (target.isOpen()) {
    // A run of zuta on the target changes it: the check waits for it to end.
    lockInTurn(fs_, target.fd(), FileSystem::Lock::kShared, [&] {
      err_ << "zuta-check: waiting for another run on '" << target_name << "'\n" << std::flush;
    });
  }
  // A missing target is checked as an empty one.
  int64_t target_size = 0;
  if (target.isOpen()) {
    IoResult size = fs_.size(target.fd());
    if (!size.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(size.error) << "\n";
      return kCannotRead;
    }
    target_size = size.value;
    if (target_size == 0) target_state = "is empty";
  }
  FileHandle patch = ScriptRunner::openPatch(fs_, patch_name, &opened);
  if (!patch.isOpen()) {
    err_ << "zuta-check: cannot open '" << patch_name << "': " << std::strerror(opened.error) << "\n";
    return kCannotRead;
  }

  WrittenBytes written(fs_);
  CommandLog commands(fs_);
  FileStatus store = written.open();
  if (store.ok()) store = commands.open();
  if (!store.ok()) {
    err_ << "zuta-check: cannot create a temporary file: " << std::strerror(store.error()) << "\n";
    return kCannotRead;
  }
  ScriptWarnings warnings(patch_name, target_name, target_state, [this](const std::string& warning) {
    err_ << warning << "\n";
  });
  // The first line of the patch: an undo file's header. A pipe cannot be read twice, and
  // is not looked at.
  if (std::optional<std::string> first_line = readFirstLine(fs_, patch.fd())) warnings.preamble(*first_line);

  // A target without a write batcher: the commands move its position and write nothing.
  TargetFile dry_target(nullptr);
  CommandInterpreter interpreter(&dry_target);
  CheckRecorder recorder(written, commands);
  interpreter.attach(&recorder);
  CheckObserver observer(warnings);
  struct stat patch_st;
  int64_t patch_size = fs_.fstat(patch.fd(), &patch_st).ok() && S_ISREG(patch_st.st_mode) ? patch_st.st_size : 0;
  ProgressLine progress(err_, progress_, "zuta-check", patch_size);
  ScriptOutcome outcome = ScriptRunner(fs_, patch.fd(), readsAsUndoFile(patch_name))
                              .run(interpreter, [&](int64_t read) {
                                progress.update(read);
                                return true;
                              }, &observer);
  progress.clear();
  // A patch that cannot be read to its end gives no answer: what it holds is not known.
  if (outcome.kind == ScriptOutcome::kReadError) {
    err_ << "zuta-check: cannot read '" << patch_name << "': " << std::strerror(outcome.error) << "\n";
    return kCannotRead;
  }
  Counts counts;
  // What zuta would have written before a script error is listed too.
  if (!report(target.fd(), written, commands, target_name, &counts)) return kCannotRead;
  if (outcome.kind != ScriptOutcome::kEnded) {
    out_ << std::flush;
    err_ << outcome.message << std::flush;
    out_ << "stops at a script error\n";
    return kScriptError;
  }
  // A patch that names its files: the target must be one of them. Undoing a patch that
  // made the file longer leaves bytes past the original's end, so a longer target whose
  // first bytes are the original counts as the original.
  if (std::optional<PatchIdentity> identity = PatchIdentity::find(observer.endText())) {
    // The digest of the target's first length bytes; a missing target's size is 0, and
    // no byte of it is asked for.
    std::string digest;
    auto hash = [&](int64_t length) {
      FileStatus hashed = sha256OfFile(fs_, target.fd(), &digest, length);
      if (!hashed.ok()) {
        err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(hashed.error()) << "\n";
      }
      return hashed.ok();
    };
    // A patch between equal files is told by the listing: it writes nothing.
    bool equal_files = identity->original_size == identity->changed_size &&
                       identity->original_sha256 == identity->changed_sha256;
    if (target_size == identity->changed_size) {
      if (!hash(target_size)) return kCannotRead;
      if (digest == identity->changed_sha256 && !equal_files) {
        out_ << "already applied\n";
        return kChangesNothing;
      }
    }
    bool original = false;
    if (target_size >= identity->original_size) {
      // The digest taken above is of these bytes when the two sizes are the same.
      if (target_size != identity->changed_size || identity->original_size != identity->changed_size) {
        if (!hash(identity->original_size)) return kCannotRead;
      }
      original = digest == identity->original_sha256;
    }
    if (!original) {
      out_ << "wrong file: " << target_name << " is neither the file this patch was made for nor its result\n";
      return kWrongFile;
    }
  }
  if (counts.commands == 0) {
    out_ << "writes nothing\n";
    return kChangesNothing;
  }
  if (counts.applied == counts.commands) {
    out_ << "already applied\n";
    return kChangesNothing;
  }
  out_ << (counts.applied == 0 ? "not applied\n" : "partly applied\n");
  return kWouldChange;
}

// The listing lines up as "offset  now       new": the offset in decimal, as start
// commands name it, right-aligned; the bytes as two hex digits, the current one or
// "past end". The verdict counts writing commands, each applied when all its bytes
// already hold their final value, so that equal bytes a list repeats between its changes
// do not make an unapplied patch look partly applied.
bool PatchCheck::report(int target_fd, WrittenBytes& written, CommandLog& commands, const std::string& target_name,
                        Counts* counts) {
  std::string text;
  auto cannot = [&](std::string_view what) {
    out_ << text << std::flush;
    err_ << "zuta-check: cannot " << what << "\n";
    return false;
  };
  FileStatus stored = written.flush();
  if (stored.ok()) stored = commands.flush();
  if (!stored.ok()) return cannot("write a temporary file");

  std::size_t width = static_cast<std::size_t>(std::max(6, digits(std::max<int64_t>(written.last(), 0))));
  if (!summary_) {
    text.assign(width - 6, ' ');
    text += "offset  now       new\n";
  }
  const std::string cannot_read_target = "read '" + target_name + "'";
  BlockView view(fs_, target_fd, written);
  for (std::optional<int64_t> block = written.nextBlock(0); block; block = written.nextBlock(*block + 1)) {
    int64_t begin = *block * kBlock;
    if (!view.load(begin)) return cannot(cannot_read_target);
    for (int64_t offset = begin; offset < begin + kBlock; ++offset) {
      if (!view.written(offset)) continue;
      int now = view.now(offset);
      int next = view.value(offset);
      ++counts->positions;
      if (now == next) ++counts->same;
      if (summary_) continue;
      char number[24];
      char* end = std::to_chars(number, number + sizeof number, offset).ptr;
      text.append(width - static_cast<std::size_t>(end - number), ' ');
      text.append(number, end);
      text += "  ";
      if (now < 0) {
        text += kPastEnd;
      } else {
        appendHex(text, static_cast<unsigned char>(now));
        text.append(kPastEnd.size() - 2, ' ');
      }
      text += "  ";
      appendHex(text, static_cast<unsigned char>(next));
      text.push_back('\n');
      if (text.size() >= kOutputChunk) {
        out_ << text;
        text.clear();
      }
    }
  }

  // Whether a command is applied does not depend on the order the commands are looked at
  // in: each batch is taken in the order of the positions, so that commands scattered
  // over the file load each block of it once a batch, not once a command.
  std::vector<CommandLog::Command> batch;
  for (int64_t first = 0; first < commands.size(); first += static_cast<int64_t>(batch.size())) {
    batch.resize(static_cast<std::size_t>(std::min<int64_t>(kVerdictBatch, commands.size() - first)));
    if (!commands.read(first, batch).ok()) return cannot("read a temporary file");
    std::sort(batch.begin(), batch.end(),
              [](const CommandLog::Command& a, const CommandLog::Command& b) { return a.start < b.start; });
    for (const CommandLog::Command& command : batch) {
      bool done = true;
      for (int64_t offset = command.start; offset < command.start + command.length && done; ++offset) {
        if (!view.load(offset)) return cannot(cannot_read_target);
        done = view.now(offset) == view.value(offset);
      }
      if (done) ++counts->applied;
    }
  }
  counts->commands = static_cast<std::size_t>(commands.size());
  text += count(counts->positions, " byte", " bytes") + " written: " + std::to_string(counts->positions - counts->same) +
          " would change, " +
          count(counts->same, " already holds its new value\n", " already hold their new value\n");
  text += count(counts->commands, " writing command", " writing commands") + ": " + std::to_string(counts->applied) +
          " already applied\n";
  out_ << text;
  return true;
}

}  // namespace zuta
