#include "tools/patch_check.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "run/progress_line.h"
#include "run/script_runner.h"
#include "run/target_open.h"
#include "run/undo_names.h"
#include "script/hex.h"
#include "script/script_format.h"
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
  // Borrows target, which is null for a missing target, and written.
  BlockView(File* target, WrittenBytes& written) : target_(target), written_(written) {}

  // Reads the block holding offset unless it is the one held; false on a read error.
  bool load(int64_t offset) {
    int64_t begin = offset / kBlock * kBlock;
    if (begin == begin_) return true;
    begin_ = -1;
    // A missing target holds nothing.
    std::size_t got = 0;
    if (target_ != nullptr && !readFully(*target_, now_, kBlock, begin, &got).ok()) return false;
    if (!written_.readBlock(begin, marks_, values_).ok()) return false;
    begin_ = begin;
    now_length_ = static_cast<int64_t>(got);
    return true;
  }
  // The byte the target holds at offset now, or -1 past its end; load() first.
  int now(int64_t offset) const { return offset - begin_ < now_length_ ? now_[offset - begin_] : -1; }
  bool written(int64_t offset) const { return marks_[offset - begin_] != 0; }
  int value(int64_t offset) const { return values_[offset - begin_]; }

 private:
  File* target_;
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
  std::optional<Opened> opened = open(target_name, patch_name);
  if (!opened) return kCannotRead;
  WrittenBytes written(fs_);
  CommandLog commands(fs_);
  std::optional<Ran> ran = runPatch(*opened, target_name, patch_name, written, commands);
  if (!ran) return kCannotRead;
  // What zuta would have written before a script error is listed too.
  std::optional<Counts> counts = list(*opened, written, commands, target_name);
  if (!counts) return kCannotRead;
  return verdict(*opened, *ran, *counts, target_name);
}

std::optional<PatchCheck::Opened> PatchCheck::open(const std::string& target_name, const std::string& patch_name) {
  Opened opened;
  // A run of zuta on the target changes it: the check waits for it to end.
  Status result = openTarget(fs_, target_name, OpenOptions::reading(), LockKind::kShared, [&] {
    err_ << waitingNote("zuta-check", target_name) << "\n" << std::flush;
  }, &opened.target);
  // zuta creates a missing target: every byte then lies past its end. It is checked as
  // an empty one.
  if (!result.ok() && result.error() == ENOENT) {
    opened.target_state = "does not exist";
  } else if (!result.ok()) {
    err_ << "zuta-check: cannot open '" << target_name << "': " << std::strerror(result.error()) << "\n";
    return std::nullopt;
  }
  if (opened.target) {
    FileInfo info;
    if (opened.target->info(&info).ok() && info.type == FileType::kFolder) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(EISDIR) << "\n";
      return std::nullopt;
    }
    IoResult size = opened.target->size();
    if (!size.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(size.error) << "\n";
      return std::nullopt;
    }
    opened.target_size = size.value;
    if (opened.target_size == 0) opened.target_state = "is empty";
  }
  if (result = ScriptRunner::openPatch(fs_, patch_name, &opened.patch); !result.ok()) {
    err_ << "zuta-check: cannot open '" << patch_name << "': " << std::strerror(result.error()) << "\n";
    return std::nullopt;
  }
  return opened;
}

std::optional<PatchCheck::Ran> PatchCheck::runPatch(const Opened& opened, const std::string& target_name,
                                                    const std::string& patch_name, WrittenBytes& written,
                                                    CommandLog& commands) {
  Status store = written.open();
  if (store.ok()) store = commands.open();
  if (!store.ok()) {
    err_ << "zuta-check: cannot create a temporary file: " << std::strerror(store.error()) << "\n";
    return std::nullopt;
  }
  ScriptWarnings warnings(patch_name, target_name, opened.target_state, [this](const std::string& warning) {
    err_ << warning << "\n";
  });
  File& patch = *opened.patch;
  // The first line of the patch: an undo file's header. A pipe cannot be read twice, and
  // is not looked at.
  if (std::optional<std::string> first_line = readFirstLine(patch)) warnings.preamble(*first_line);

  ListingSink sink(written, commands);
  CheckObserver observer(warnings);
  int64_t patch_size = 0;
  if (FileInfo info; patch.info(&info).ok() && info.type == FileType::kRegular) patch_size = info.size;
  ProgressLine progress(err_, progress_, "zuta-check", patch_size);
  ApplyHooks hooks;
  hooks.progress = [&progress](int64_t read) { progress.update(read); };
  hooks.observer = &observer;
  ScriptOutcome outcome = applyScript(patch, readsAsUndoFile(patch_name), sink, hooks).outcome;
  progress.clear();
  // A patch that cannot be read to its end gives no answer: what it holds is not known.
  if (outcome.kind == ScriptOutcome::kReadError) {
    err_ << "zuta-check: cannot read '" << patch_name << "': " << std::strerror(outcome.error) << "\n";
    return std::nullopt;
  }
  return Ran{std::move(outcome), observer.endText()};
}

// The listing lines up as "offset  now       new": the offset in decimal, as start
// commands name it, right-aligned; the bytes as two hex digits, the current one or
// "past end". The verdict counts writing commands, each applied when all its bytes
// already hold their final value, so that equal bytes a list repeats between its changes
// do not make an unapplied patch look partly applied.
//
// Its steps, in this order: stored() writes out what the stores hold in memory,
// positions() the header and per-byte lines, applied() looks at the commands, summary()
// prints the rest. The text waits in one buffer, written out in chunks; a step that fails
// writes out what waits, prints why and returns false.
class PatchCheck::Listing {
 public:
  // Borrows all; target is null for a missing target.
  Listing(PatchCheck& check, File* target, WrittenBytes& written, CommandLog& commands,
          const std::string& target_name)
      : check_(check),
        written_(written),
        commands_(commands),
        view_(target, written),
        cannot_read_target_("read '" + target_name + "'") {}

  bool stored() {
    Status stored = written_.flush();
    if (stored.ok()) stored = commands_.flush();
    return stored.ok() || cannot("write a temporary file");
  }

  // One line per written position unless the check is a summary; counts positions and same.
  bool positions(Counts* counts) {
    const bool summary = check_.summary_;
    std::size_t width = static_cast<std::size_t>(std::max(6, digits(std::max<int64_t>(written_.last(), 0))));
    if (!summary) {
      text_.assign(width - 6, ' ');
      text_ += "offset  now       new\n";
    }
    for (std::optional<int64_t> block = written_.nextBlock(0); block; block = written_.nextBlock(*block + 1)) {
      int64_t begin = *block * kBlock;
      if (!view_.load(begin)) return cannot(cannot_read_target_);
      for (int64_t offset = begin; offset < begin + kBlock; ++offset) {
        if (!view_.written(offset)) continue;
        int now = view_.now(offset);
        int next = view_.value(offset);
        ++counts->positions;
        if (now == next) ++counts->same;
        if (summary) continue;
        char number[24];
        char* end = std::to_chars(number, number + sizeof number, offset).ptr;
        text_.append(width - static_cast<std::size_t>(end - number), ' ');
        text_.append(number, end);
        text_ += "  ";
        if (now < 0) {
          text_ += kPastEnd;
        } else {
          appendHex(text_, static_cast<unsigned char>(now));
          text_.append(kPastEnd.size() - 2, ' ');
        }
        text_ += "  ";
        appendHex(text_, static_cast<unsigned char>(next));
        text_.push_back('\n');
        if (text_.size() >= kOutputChunk) {
          check_.out_ << text_;
          text_.clear();
        }
      }
    }
    return true;
  }

  // Counts commands and applied. Whether a command is applied does not depend on the
  // order the commands are looked at in: each batch is taken in the order of the
  // positions, so that commands scattered over the file load each block of it once a
  // batch, not once a command.
  bool applied(Counts* counts) {
    std::vector<CommandLog::Command> batch;
    for (int64_t first = 0; first < commands_.size(); first += static_cast<int64_t>(batch.size())) {
      batch.resize(static_cast<std::size_t>(std::min<int64_t>(kVerdictBatch, commands_.size() - first)));
      if (!commands_.read(first, batch).ok()) return cannot("read a temporary file");
      std::sort(batch.begin(), batch.end(),
                [](const CommandLog::Command& a, const CommandLog::Command& b) { return a.start < b.start; });
      for (const CommandLog::Command& command : batch) {
        bool done = true;
        for (int64_t offset = command.start; offset < command.start + command.length && done; ++offset) {
          if (!view_.load(offset)) return cannot(cannot_read_target_);
          done = view_.now(offset) == view_.value(offset);
        }
        if (done) ++counts->applied;
      }
    }
    counts->commands = static_cast<std::size_t>(commands_.size());
    return true;
  }

  void summary(const Counts& counts) {
    text_ += count(counts.positions, " byte", " bytes") + " written: " +
             std::to_string(counts.positions - counts.same) + " would change, " +
             count(counts.same, " already holds its new value\n", " already hold their new value\n");
    text_ += count(counts.commands, " writing command", " writing commands") + ": " +
             std::to_string(counts.applied) + " already applied\n";
    check_.out_ << text_;
  }

 private:
  bool cannot(std::string_view what) {
    check_.out_ << text_ << std::flush;
    check_.err_ << "zuta-check: cannot " << what << "\n";
    return false;
  }

  PatchCheck& check_;
  WrittenBytes& written_;
  CommandLog& commands_;
  BlockView view_;
  const std::string cannot_read_target_;
  std::string text_;
};

std::optional<PatchCheck::Counts> PatchCheck::list(const Opened& opened, WrittenBytes& written,
                                                   CommandLog& commands, const std::string& target_name) {
  Listing listing(*this, opened.target.get(), written, commands, target_name);
  Counts counts;
  if (!listing.stored() || !listing.positions(&counts) || !listing.applied(&counts)) return std::nullopt;
  listing.summary(counts);
  return counts;
}

int PatchCheck::verdict(const Opened& opened, const Ran& ran, const Counts& counts, const std::string& target_name) {
  if (ran.outcome.kind != ScriptOutcome::kEnded) {
    out_ << std::flush;
    err_ << ran.outcome.message << std::flush;
    out_ << "stops at a script error\n";
    return kScriptError;
  }
  // A patch that names its files: the target must be one of them.
  if (std::optional<PatchIdentity> identity = PatchIdentity::find(ran.end_text)) {
    switch (match(*identity, opened, target_name)) {
      case Match::kUnreadable:
        return kCannotRead;
      case Match::kChanged:
        out_ << "already applied\n";
        return kChangesNothing;
      case Match::kNeither:
        out_ << "wrong file: " << target_name << " is neither the file this patch was made for nor its result\n";
        return kWrongFile;
      case Match::kOriginal:
        break;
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

// Undoing a patch that made the file longer leaves bytes past the original's end, so a
// longer target whose first bytes are the original counts as the original. A patch
// between equal files is never the changed file here: the listing tells it (it writes
// nothing).
PatchCheck::Match PatchCheck::match(const PatchIdentity& identity, const Opened& opened,
                                    const std::string& target_name) {
  // The digest of the target's first length bytes and, with prefix, of its first
  // original_size bytes too, in the same pass; a missing target's size is 0, and no byte
  // of it is asked for.
  std::string digest;
  std::string original_digest;
  auto hash = [&](int64_t length, bool prefix) {
    if (!opened.target) {  // a missing target: nothing to read
      digest = Sha256().hex();
      if (prefix) original_digest = digest;
      return true;
    }
    Status hashed = sha256OfFile(*opened.target, &digest, length, kHashPiece, identity.original_size,
                                 prefix ? &original_digest : nullptr);
    if (!hashed.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(hashed.error()) << "\n";
    }
    return hashed.ok();
  };
  bool equal_files =
      identity.original_size == identity.changed_size && identity.original_sha256 == identity.changed_sha256;
  if (opened.target_size == identity.changed_size) {
    // The first bytes of a file of the changed size may be the original all the same.
    bool prefix = opened.target_size >= identity.original_size;
    if (!hash(opened.target_size, prefix)) return Match::kUnreadable;
    if (digest == identity.changed_sha256 && !equal_files) return Match::kChanged;
    if (!prefix) return Match::kNeither;
    digest = original_digest;
  } else if (opened.target_size < identity.original_size) {
    return Match::kNeither;
  } else if (!hash(identity.original_size, /*prefix=*/false)) {
    return Match::kUnreadable;
  }
  return digest == identity.original_sha256 ? Match::kOriginal : Match::kNeither;
}

}  // namespace zuta
