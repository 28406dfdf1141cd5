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

int digits(int64_t value) {
  int count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

std::string count(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

// The target's bytes, read a window at a time as the listing asks for them in the order
// of the offsets.
class TargetView {
 public:
  // Borrows target, which is null for a missing target.
  explicit TargetView(File* target) : target_(target), bytes_(kWindow) {}

  // The byte the target holds at offset, or -1 past its end; false on a read error.
  bool now(int64_t offset, int* byte) {
    if (offset < begin_ || offset >= begin_ + kWindow) {
      begin_ = -kWindow;
      length_ = 0;
      int64_t begin = offset / kWindow * kWindow;
      std::size_t got = 0;
      // A missing target holds nothing.
      if (target_ != nullptr) {
        if (Status read = readFully(*target_, bytes_.data(), bytes_.size(), begin, &got); !read.ok()) {
          status_ = read;
          return false;
        }
      }
      begin_ = begin;
      length_ = static_cast<int64_t>(got);
    }
    *byte = offset - begin_ < length_ ? bytes_[static_cast<std::size_t>(offset - begin_)] : -1;
    return true;
  }
  const Status& status() const { return status_; }

 private:
  static constexpr int64_t kWindow = 64 * 1024;
  File* target_;
  std::vector<unsigned char> bytes_;
  int64_t begin_ = -kWindow;
  int64_t length_ = 0;
  Status status_;
};

// Counts the writing commands already applied, given the positions whose value differs
// from what the target holds, in the order of their offsets: a command is applied when
// none of them lies among its positions. The commands come in the order of their starts,
// so the first differing position at or after a command's start is the one it is judged
// by, and each side is read once.
class AppliedCounter {
 public:
  explicit AppliedCounter(WriteStore::Commands& commands) : commands_(commands) { pull(); }

  // offset is greater than every offset told before.
  void differs(int64_t offset) {
    while (live_ && command_.start <= offset) {
      if (offset >= command_.start + command_.length) ++applied_;
      pull();
    }
  }
  // Every command not judged yet is applied; returns the count.
  std::size_t finish() {
    while (live_) {
      ++applied_;
      pull();
    }
    return applied_;
  }
  Status status() const { return commands_.status(); }

 private:
  void pull() { live_ = commands_.next(&command_); }

  WriteStore::Commands& commands_;
  WriteStore::Command command_;
  bool live_ = false;
  std::size_t applied_ = 0;
};

// Hands each text to the warnings and keeps the end command's, where a patch from
// zuta-diff names its files.
class CheckObserver final : public TextObserver {
 public:
  explicit CheckObserver(ScriptWarnings& warnings) : warnings_(warnings) {}

  void seen(std::string_view text, int64_t line) override {
    warnings_.seen(text, line);
    if (text.starts_with(kEndCommand)) {
      end_text_ = text;
      end_line_ = line;
    }
  }

  const std::string& endText() const { return end_text_; }
  int64_t endLine() const { return end_line_; }

 private:
  ScriptWarnings& warnings_;
  std::string end_text_;
  int64_t end_line_ = 0;
};

}  // namespace

int PatchCheck::run(const std::string& target_name, const std::string& patch_name) {
  std::optional<Opened> opened = open(target_name, patch_name);
  if (!opened) return kCannotRead;
  WriteStore store(fs_);
  std::optional<Ran> ran = runPatch(*opened, target_name, patch_name, store);
  if (!ran) return kCannotRead;
  // What zuta would have written before a script error is listed too.
  std::optional<Counts> counts = list(*opened, store, target_name);
  int status = counts ? verdict(*opened, *ran, *counts, target_name, patch_name) : kCannotRead;
  // A listing that could not be written is no answer.
  if (!written()) {
    err_ << "zuta-check: cannot write the listing: " << std::strerror(out_error_) << "\n";
    return kCannotRead;
  }
  return status;
}

bool PatchCheck::written() {
  if (out_error_ != 0) return false;
  errno = 0;
  if (out_.flush()) return true;
  out_error_ = errno != 0 ? errno : EIO;
  return false;
}

std::optional<PatchCheck::Opened> PatchCheck::open(const std::string& target_name, const std::string& patch_name) {
  Opened opened;
  opened.undo_file = readsAsUndoFile(patch_name);
  // A FIFO is opened without waiting for a writer, and refused below.
  OpenOptions reading = OpenOptions::reading();
  reading.wait = false;
  // A run of zuta on the target changes it: the check waits for it to end.
  Status result = openTarget(fs_, target_name, reading, LockKind::kShared, [&] {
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
    IoResult got = opened.target->info(&info);
    if (!got.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(got.error) << "\n";
      return std::nullopt;
    }
    if (info.type == FileType::kFolder) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(EISDIR) << "\n";
      return std::nullopt;
    }
    // zuta reads a target at the offsets it writes, which a FIFO has not: it fails on one.
    if (info.type == FileType::kFifo) {
      err_ << "zuta-check: cannot check '" << target_name
           << "': it is a FIFO, which zuta cannot patch in place\n";
      return std::nullopt;
    }
    if (got = opened.target->setBlocking(); !got.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(got.error) << "\n";
      return std::nullopt;
    }
    IoResult size = opened.target->size();
    if (!size.ok()) {
      err_ << "zuta-check: cannot read '" << target_name << "': " << std::strerror(size.error) << "\n";
      return std::nullopt;
    }
    opened.target_size = size.value;
    // A character device has no size to tell: what it reads is what it holds.
    if (opened.target_size == 0 && info.type != FileType::kDevice) opened.target_state = "is empty";
  }
  opened.patch = std::make_unique<PatchInput>();
  if (result = opened.patch->open(fs_, patch_name); !result.ok()) {
    // Opening it, reading its first bytes, or copying an IPS patch from a pipe.
    if (result.role() == FileRole::kTemporary) {
      err_ << "zuta-check: cannot " << (result.op() == Status::Op::kOpen ? "create" : "write")
           << " a temporary file: " << std::strerror(result.error()) << "\n";
    } else {
      err_ << "zuta-check: cannot " << (result.op() == Status::Op::kOpen ? "open" : "read") << " '" << patch_name
           << "': " << std::strerror(result.error()) << "\n";
    }
    return std::nullopt;
  }
  // No IPS patch is an undo file, whatever its name.
  if (opened.patch->isIps()) opened.undo_file = false;
  return opened;
}

std::optional<PatchCheck::Ran> PatchCheck::runPatch(const Opened& opened, const std::string& target_name,
                                                    const std::string& patch_name, WriteStore& store) {
  ScriptWarnings warnings(patch_name, target_name, opened.target_state, [this](const std::string& warning) {
    err_ << warning << "\n";
  });
  PatchInput& patch = *opened.patch;
  // The warnings are of a script's text: an IPS patch has none.
  CheckObserver observer(warnings);
  // The first line of the patch: an undo file's header. A pipe cannot be read twice, and
  // is not looked at.
  if (!patch.isIps()) {
    if (std::optional<std::string> first_line = readFirstLine(patch.file())) warnings.preamble(*first_line);
  }

  ListingSink sink(store);
  int64_t patch_size = 0;
  if (FileInfo info; patch.file().info(&info).ok() && info.type == FileType::kRegular) patch_size = info.size;
  ProgressLine progress(err_, progress_, "zuta-check", patch_size);
  ApplyHooks hooks;
  hooks.progress = [&progress](int64_t read) { progress.update(read); };
  if (!patch.isIps()) hooks.observer = &observer;
  // An IPS patch that zuta would refuse before writing anything lists nothing.
  ScriptOutcome outcome = patch.isIps() ? patch.checkIps(opened.target_size) : ScriptOutcome{};
  if (outcome.kind == ScriptOutcome::kEnded) outcome = patch.apply(opened.undo_file, sink, hooks).outcome;
  progress.clear();
  // A patch that cannot be read to its end gives no answer: what it holds is not known.
  if (outcome.kind == ScriptOutcome::kReadError) {
    err_ << "zuta-check: cannot read '" << patch_name << "': " << std::strerror(outcome.error) << "\n";
    return std::nullopt;
  }
  if (Status stored = store.finish(); !stored.ok()) {
    err_ << "zuta-check: cannot " << (stored.op() == Status::Op::kOpen ? "create" : "write")
         << " a temporary file: " << std::strerror(stored.error()) << "\n";
    return std::nullopt;
  }
  Ran ran{std::move(outcome), std::nullopt, 0};
  IdentityRead identity = PatchIdentity::read(observer.endText());
  for (const IdentityRead::Problem& problem : identity.problems) {
    warnings.warnAt(observer.endLine() + problem.line, problem.text);
  }
  ran.identity = identity.identity;
  ran.identity_line = observer.endLine() + identity.line;
  return ran;
}

// The listing lines up as "offset  now       new": the offset in decimal, as start
// commands name it, right-aligned; the bytes as two hex digits, the current one or
// "past end". The verdict counts writing commands, each applied when all its bytes
// already hold their final value, so that equal bytes a list repeats between its changes
// do not make an unapplied patch look partly applied.
//
// One pass along the offsets prints the lines, counts them and tells the commands the
// positions that would change. The text waits in one buffer, written out in chunks; a
// failure writes out what waits, prints why and gives nullopt.
class PatchCheck::Listing {
 public:
  // Borrows all; target is null for a missing target.
  Listing(PatchCheck& check, const Opened& opened, WriteStore& store, const std::string& target_name)
      : check_(check), opened_(opened), store_(store), view_(opened.target.get()), target_name_(target_name) {}

  std::optional<Counts> run() {
    const bool summary = check_.summary_;
    std::size_t width = static_cast<std::size_t>(std::max(6, digits(std::max<int64_t>(store_.last(), 0))));
    if (!summary) {
      text_.assign(width - 6, ' ');
      text_ += "offset  now       new\n";
    }
    Counts counts;
    std::unique_ptr<WriteStore::Values> values = store_.values();
    std::unique_ptr<WriteStore::Commands> commands = store_.commandsInOrder();
    AppliedCounter applied(*commands);
    for (WriteStore::Piece piece; values->next(&piece);) {
      for (std::size_t i = 0; i < piece.count; ++i) {
        int64_t offset = piece.offset + static_cast<int64_t>(i);
        int now = 0;
        if (!view_.now(offset, &now)) {
          return cannot("read '" + target_name_ + "': " + std::strerror(view_.status().error()));
        }
        int next = piece.bytes[i];
        ++counts.positions;
        if (now < 0) ++counts.past_end;
        if (now == next) {
          ++counts.same;
        } else if (now >= 0 || !opened_.undo_file) {
          applied.differs(offset);
        }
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
          errno = 0;
          check_.out_ << text_;
          text_.clear();
          // The reason of a failed write, before other calls change errno; the check stops.
          if (!check_.out_) return cannot(nullptr);
        }
      }
    }
    counts.applied = applied.finish();
    counts.commands = static_cast<std::size_t>(store_.commands());
    for (const Status& read : {values->status(), applied.status()}) {
      if (!read.ok()) return cannot(std::string("read a temporary file: ") + std::strerror(read.error()));
    }
    summarize(counts);
    return counts;
  }

 private:
  void summarize(const Counts& counts) {
    text_ += count(counts.positions, " byte", " bytes") + " written: " +
             std::to_string(counts.positions - counts.same) + " would change, " +
             count(counts.same, " already holds its new value\n", " already hold their new value\n");
    text_ += count(counts.commands, " writing command", " writing commands") + ": " +
             std::to_string(counts.applied) + " already applied\n";
    if (opened_.undo_file && counts.past_end > 0) {
      text_ += "applying it would add " + count(counts.past_end, " byte", " bytes") + " past the end of '" +
               target_name_ + "' (positions the patch had appended; they do not count against it)\n";
    }
    check_.out_ << text_;
  }

  // what: null when the listing itself cannot be written, which run() reports.
  std::nullopt_t cannot(const char* what) {
    if (what == nullptr) {
      check_.out_error_ = errno != 0 ? errno : EIO;
      return std::nullopt;
    }
    check_.out_ << text_ << std::flush;
    check_.err_ << "zuta-check: cannot " << what << "\n";
    return std::nullopt;
  }
  std::nullopt_t cannot(const std::string& what) { return cannot(what.c_str()); }

  PatchCheck& check_;
  const Opened& opened_;
  WriteStore& store_;
  TargetView view_;
  const std::string& target_name_;
  std::string text_;
};

std::optional<PatchCheck::Counts> PatchCheck::list(const Opened& opened, WriteStore& store,
                                                   const std::string& target_name) {
  return Listing(*this, opened, store, target_name).run();
}

// The listing says which writing commands find their bytes in place, the identity lines
// which file the target is. Where they agree the verdict is the listing's; where they do
// not, it is still the listing's, and a warning says how the identity disagrees, except
// for a target that is neither file and holds none of the patch (or a patch between
// equal files, which writes nothing): the wrong file.
int PatchCheck::verdict(const Opened& opened, const Ran& ran, const Counts& counts, const std::string& target_name,
                        const std::string& patch_name) {
  if (ran.outcome.kind != ScriptOutcome::kEnded) {
    out_ << std::flush;
    err_ << ran.outcome.message << std::flush;
    out_ << "stops at a script error\n";
    return kScriptError;
  }
  enum class Listed { kNothing, kAll, kSome, kNone };
  Listed listed = counts.commands == 0               ? Listed::kNothing
                  : counts.applied == counts.commands ? Listed::kAll
                  : counts.applied > 0               ? Listed::kSome
                                                     : Listed::kNone;
  auto warn = [&](const std::string& text) {
    out_ << std::flush;
    err_ << ScriptWarnings::line(patch_name, ran.identity_line, text) << "\n" << std::flush;
  };
  const std::string neither = "'" + target_name + "' is neither the file this patch was made for nor its result";
  if (ran.identity) {
    switch (match(*ran.identity, opened, target_name)) {
      case Match::kUnreadable:
        return kCannotRead;
      case Match::kChanged:
        if (listed == Listed::kSome || listed == Listed::kNone) {
          warn("'" + target_name + "' is the file this patch was made to give, yet " +
               std::to_string(counts.commands - counts.applied) +
               " of its writing commands would change it: the patch was edited after it was made");
          // The patch as it was made is in place; its edited commands are not.
          out_ << "partly applied\n";
          return kWouldChange;
        }
        out_ << "already applied\n";
        return kChangesNothing;
      case Match::kNeither:
        // A patch between equal files writes nothing: only the identity tells the file.
        if (listed == Listed::kNone || listed == Listed::kNothing) {
          out_ << "wrong file: " << target_name << " is neither the file this patch was made for nor its result\n";
          return kWrongFile;
        }
        warn(listed == Listed::kSome ? neither + ": a run that stopped part way leaves such a file"
                                     : neither + ", though every writing command finds its bytes in place");
        break;
      case Match::kOriginal:
        break;
    }
  }
  switch (listed) {
    case Listed::kNothing:
      out_ << "writes nothing\n";
      return kChangesNothing;
    case Listed::kAll:
      out_ << "already applied\n";
      return kChangesNothing;
    case Listed::kSome:
      out_ << "partly applied\n";
      return kWouldChange;
    case Listed::kNone:
      break;
  }
  out_ << "not applied\n";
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
