// Hashed streams for files beyond the bounded reads: every byte passes a
// SHA-256, the context is asked before every read, and the file's identity,
// size and modification time are compared before and after.
#include <cstring>

#include "internal/base/faultpoint.hpp"
#include "internal/base/crypto.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/safeio.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::safeio {

namespace {

constexpr std::string_view kIncompleteRead = kMsgStreamIncomplete;

// An error with a text of several lines that wraps the errors it was built from,
// so base::Is still finds ErrChanged or a context error in it.
class LinesError final : public base::ErrorNode {
 public:
  // Text and causes are passed separately, so the message is shown as given while Unwrap still
  // exposes the errors beneath it.
  LinesError(std::string text, std::vector<base::Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<base::Error> causes_;
};

// `first` on its own line, then the failure's text when there is one.
base::Error firstLine(std::string_view first, const base::Error& failure, const base::Error& sentinel = {}) {
  // The sentinel goes first and the failure second. With ErrChanged as sentinel and a read error
  // as failure, the text has two lines and base::Is matches either one. Without a failure there is
  // nothing to add, so the sentinel itself is returned, or a plain error with the first line.
  std::vector<base::Error> causes;
  if (sentinel) causes.push_back(sentinel);
  if (!failure) {
    if (sentinel) return sentinel;
    return base::NewError(std::string(first));
  }
  causes.push_back(failure);
  return base::Error(std::make_shared<LinesError>(std::string(first) + "\n" + failure.Text(), std::move(causes)));
}

// Hashes exactly what passes through Read. It borrows the context, file and hash, so all three
// must outlive it, and it is valid only during the consumer's call.
class FileReader final : public Reader {
 public:
  FileReader(const base::Context& ctx, sys::File& file, base::Sha256& sum) : ctx_(ctx), file_(file), sum_(sum) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (auto err = ctx_.Err()) return base::Fail(err);
    auto got = file_.Read(buf, n);
    if (!got) return got;
    // A read may return fewer bytes than asked for, so just the *got bytes are hashed, not the
    // whole buffer.
    sum_.Update(std::string_view(buf, *got));
    return got;
  }

 private:
  const base::Context& ctx_;
  sys::File& file_;
  base::Sha256& sum_;
};

// Counterpart of FileReader for producers. It remembers its first failure, so a producer that
// ignores the error cannot carry on past a gap.
class FileWriter final : public Writer {
 public:
  FileWriter(sys::File& file, base::Sha256& sum) : file_(file), sum_(sum) {}
  base::Error Write(std::string_view bytes) override {
    // After a failure later writes do nothing and return the same error; otherwise the file could
    // hold the end of the data without its middle.
    if (failed_) return failed_;
    if (auto err = file_.WriteAll(bytes)) {
      failed_ = err;
      return err;
    }
    // Reached only once all the bytes are written, so the hash describes the file as long as
    // failed() is empty.
    sum_.Update(bytes);
    return {};
  }
  const base::Error& failed() const { return failed_; }

 private:
  sys::File& file_;
  base::Sha256& sum_;
  base::Error failed_;
};

// Compares the file's identity, not its name: another file moved onto the same path has a
// different id.
bool sameFile(const sys::Stat& a, const sys::Stat& b) { return a.id == b.id; }

}  // namespace

// Ends with success at the first empty read and otherwise with the first error from either side.
// Bytes written before an error stay written, so the caller has to discard the target.
base::Error Copy(Writer& to, Reader& from) {
  char buf[65536];
  for (;;) {
    auto n = from.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = to.Write(std::string_view(buf, *n))) return err;
  }
}

namespace {

FileState stateOf(const sys::Stat& st) { return {st.id.volume, st.id.index, st.size, st.mtime}; }

}  // namespace

// Only requires an absolute path and does not run CheckPath. A missing file and one that is not
// regular both give an empty optional; an error means that the stat itself failed.
base::Result<std::optional<FileState>> StateOf(std::string_view path) {
  if (!sys::IsAbs(path)) return base::Fail(kMsgPathRelative);
  auto st = sys::Lstat(sys::Clean(path), true);
  if (!st) return base::Fail(fault::Wrap(kMsgStreamInaccessible, "stream.stat", st.error()));
  if (!*st || !(*st)->regular) return std::optional<FileState>();
  return std::optional<FileState>(stateOf(**st));
}

// Returns the hash of the whole file, so a consumer has to read to the end. The order is stat,
// open, compare identities, read, stat again; a difference at either comparison becomes
// ErrChanged.
base::Result<std::string> ReadStream(const base::Context& ctx, std::string_view path, const Consumer& consumer,
                                     FileState* state) {
  if (auto err = CheckPath(path)) return base::Fail(err);
  const std::string p = sys::Clean(path);
  auto before = sys::Lstat(p, true);
  if (!before) return base::Fail(fault::Wrap(kMsgStreamInaccessible, "stream.stat", before.error()));
  // Unlike the bounded Read, a missing file is an error here: there is no hash to return for it.
  if (!*before) {
    return base::Fail(fault::Wrap(kMsgStreamInaccessible, "stream.stat",
                                  base::NewError("arquivo não encontrado")));
  }
  if (!(*before)->regular) return base::Fail(kMsgStreamNotRegular);

  if (auto err = base::FaultPoint("safeio.stream.after-stat")) return base::Fail(err);
  auto file = sys::File::OpenRead(p);
  if (!file) return base::Fail(fault::Wrap(kMsgStreamInaccessible, "stream.open", file.error()));
  auto opened = file->Fstat();
  // The path may come to name another file between the stat and the open. Comparing the open
  // handle with the earlier stat catches that before any byte reaches the consumer.
  if (!opened || !sameFile(**before, *opened)) return base::Fail(ErrChanged());

  base::Sha256 sum;
  FileReader reader(ctx, *file, sum);
  if (consumer) {
    if (auto err = consumer(reader)) return base::Fail(err);
  } else {
    char buf[65536];
    for (;;) {
      auto n = reader.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
    }
  }
  {
    // Proves that the consumer reached the end. If it took 6 bytes of a 10-byte file, this read
    // returns the other 4 and the call fails, since the caller would otherwise take a hash for
    // content it never processed. After the plain loop it just reads zero bytes.
    char probe[4096];
    auto n = reader.Read(probe, sizeof probe);
    if (!n) return base::Fail(firstLine(kIncompleteRead, n.error()));
    if (*n > 0) return base::Fail(firstLine(kIncompleteRead, {}));
  }
  // Identity alone would miss an edit in place, so size and modification time are compared too. A
  // file that vanished meanwhile also counts as changed.
  auto after = sys::Lstat(p, true);
  if (!after || !*after || !sameFile(**before, **after) || (*after)->size != (*before)->size ||
      (*after)->mtime != (*before)->mtime) {
    return base::Fail(ErrChanged());
  }
  // Written only on success; after an error the caller's state is untouched.
  if (state) *state = stateOf(**after);
  return sum.FinalHex();
}

namespace {

constexpr int kCandidateAttempts = 100;

// Creates ".veltrasquimore-<random decimal>.tmp" beside the target.
base::Result<std::pair<std::string, sys::File>> createStreamCandidate(const std::string& dir) {
  base::Error last;
  for (int i = 0; i < kCandidateAttempts; ++i) {
    auto random = base::RandomBytes(8);
    if (!random) return base::Fail(random.error());
    uint64_t number = 0;
    std::memcpy(&number, random->data(), sizeof number);
    std::string path = sys::Join(dir, ".veltrasquimore-" + std::to_string(number) + ".tmp");
    // Exclusive creation fails on an existing name, so another writer's candidate is never opened
    // or truncated.
    auto file = sys::File::CreateExclusive(path);
    if (file) return std::pair<std::string, sys::File>(std::move(path), std::move(*file));
    last = file.error();
    // Only a name collision is worth another random number. Other failures, such as a missing
    // folder, would repeat and end the loop at once.
    if (!sys::IsExists(last)) break;
  }
  return base::Fail(last);
}

// Deletes the file at its path when the scope ends, unless released. Copying is disabled because
// two guards would both try to remove the same path.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    // A leftover candidate carries the private prefix and is never read.
    if (!path_.empty()) (void)sys::RemoveFile(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // Call this once the candidate has been moved or handed over, or the destructor would delete a
  // file that now belongs to someone else.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The producer's bytes in a new owner-only candidate in `dir`, synced and
// closed: its path and the hash of what was written. Gone again on a failure;
// `stop_on_cancel` also fails it when the context ended meanwhile.
base::Result<std::pair<std::string, std::string>> writeStreamCandidate(const base::Context& ctx,
                                                                       const std::string& dir,
                                                                       const Producer& producer, bool stop_on_cancel) {
  auto created = createStreamCandidate(dir);
  if (!created) return base::Fail(fault::Wrap(kMsgStreamStart, "stream.create", created.error()));
  auto& [candidate, file] = *created;
  RemoveOnExit guard(candidate);
  // Access is restricted before the producer writes its first byte, so the content does not pass
  // through a period of wider permissions.
  if (auto err = sys::SecurePath(candidate, false)) {
    (void)file.Close();  // the candidate is discarded; err is the failure
    return base::Fail(err);
  }
  base::Sha256 sum;
  FileWriter writer(file, sum);
  // Without a producer the candidate stays empty, and the returned hash is that of zero bytes.
  if (producer) {
    if (auto err = producer(writer)) {
      (void)file.Close();  // as above
      return base::Fail(err);
    }
  }
  // A write failure that the producer let pass still means the candidate is
  // not what it planned.
  base::Error io = writer.failed();
  // The first failure wins: a write error, then a cancelled context, then the sync. A candidate
  // that is to be discarded anyway is not synced.
  if (!io && stop_on_cancel) io = ctx.Err();
  if (!io) io = file.Sync();
  // Closed before the guard can run, because Windows may refuse to delete a file that is still
  // open. A close error is a failure as well, since it can report data that was not stored.
  base::Error closed = file.Close();
  if (io || closed) return base::Fail(fault::Wrap(kMsgWriteIncomplete, "stream.sync", base::Join({io, closed})));
  // From here the caller has to remove the candidate; both callers set up their own guard right
  // after the call.
  guard.Release();
  return std::make_pair(candidate, sum.FinalHex());
}

}  // namespace

// Stages the new content beside the target, verifies it, compares the target again and then swaps.
// An empty expected_current means that the target must not exist; an empty expected_new accepts
// whatever the producer wrote. Returns the hash of the new content.
base::Result<std::string> WriteStream(const base::Context& ctx, std::string_view target_path,
                                      std::string_view expected_current, std::string_view expected_new,
                                      const Producer& producer, const StreamOptions& options) {
  if (auto err = CheckPath(target_path)) return base::Fail(err);
  // Replacing an existing file needs the hash of the new content too. Only a creation may go ahead
  // without one.
  if (!expected_current.empty() && expected_new.empty()) return base::Fail(kMsgStreamUnconfirmed);
  const std::string target = sys::Clean(target_path);

  // The candidate lies in the target's own folder, so the swap stays within one folder.
  // Cancellation is not checked here because the read-back below asks the context before each
  // read.
  auto made = writeStreamCandidate(ctx, sys::Dir(target), producer, false);
  if (!made) return base::Fail(made.error());
  const std::string candidate = made->first;
  RemoveOnExit guard(candidate);
  const std::string written = made->second;
  if (!expected_new.empty() && written != expected_new) return base::Fail(ErrChanged());

  // Reads the file again instead of relying on the hash taken while writing, so a difference
  // between the bytes handed over and the bytes stored is found before the swap.
  auto check = ReadStream(ctx, candidate);
  if (!check) return base::Fail(firstLine(kMsgStreamDiverged, check.error()));
  if (*check != written) return base::Fail(kMsgStreamDiverged);

  if (auto err = base::FaultPoint("safeio.stream.before-recheck")) return base::Fail(err);
  if (!expected_current.empty()) {
    auto current = ReadStream(ctx, target);
    // A target that is missing or unreadable is reported as changed, with the cause on the second
    // line; base::Is finds ErrChanged in it.
    if (!current) return base::Fail(firstLine(ErrChanged().Text(), current.error(), ErrChanged()));
    if (*current != expected_current) return base::Fail(ErrChanged());
  } else {
    // Anything at the name counts as a change, not just a regular file, and so does a stat that
    // fails.
    auto st = sys::Lstat(target, false);
    if (!st || *st) return base::Fail(ErrChanged());
  }

  // Last, after every read of the candidate: its own reads compare times.
  if (options.keep_metadata && !expected_current.empty()) {
    if (auto err = sys::CopyMetadata(target, candidate)) {
      return base::Fail(fault::Wrap(kMsgStreamReplace, "stream.metadata", err));
    }
  }
  // The last moment at which a cancellation leaves the target untouched.
  if (auto err = ctx.Err()) return base::Fail(err);
  const std::string backup = sys::Join(sys::Dir(target), SwapBackupName(sys::Base(candidate), sys::Base(target)));
  // The final flag is true only for a replacement. On creation it is false, and the swap then
  // refuses a file that appeared after the check above.
  if (auto err = sys::SwapCandidate(candidate, target, backup, !expected_current.empty())) {
    return base::Fail(fault::Wrap(kMsgStreamReplace, "stream.replace", err));
  }
  guard.Release();
  if (options.sync_folder) {
    // The swap is already done here, so an error from this step does not mean that the old content
    // is still in place.
    if (auto err = sys::SyncDir(sys::Dir(target))) {
      return base::Fail(fault::Wrap(kMsgStreamReplace, "stream.sync-folder", err));
    }
  }
  return written;
}

// The first half of a replacement: writes and verifies nothing against the target, and leaves the
// candidate on disk. On success the caller owns the file and has to move or remove it.
base::Result<StagedFile> StageBeside(const base::Context& ctx, std::string_view target_path, const Producer& producer,
                                     bool keep_metadata) {
  if (auto err = CheckPath(target_path)) return base::Fail(err);
  const std::string target = sys::Clean(target_path);
  // Passes true because no later step here asks the context; a cancelled run would otherwise hand
  // back a staged file.
  auto made = writeStreamCandidate(ctx, sys::Dir(target), producer, true);
  if (!made) return base::Fail(made.error());
  const std::string candidate = made->first;
  RemoveOnExit guard(candidate);
  // After the last write: the times set here are the ones that stay.
  if (keep_metadata) {
    if (auto err = sys::CopyMetadata(target, candidate)) {
      return base::Fail(fault::Wrap(kMsgStreamReplace, "stream.metadata", err));
    }
  }
  // Taken after the metadata copy, so the recorded modification time is the final one and a later
  // comparison with StateOf can match.
  auto st = sys::Lstat(candidate, true);
  if (!st || !*st || !(*st)->regular) {
    return base::Fail(fault::Wrap(kMsgStreamDiverged, "stream.stat",
                                  st ? base::NewError("arquivo não encontrado") : st.error()));
  }
  guard.Release();
  return StagedFile{candidate, made->second, stateOf(**st)};
}

base::Error ReplaceKeeping(std::string_view candidate, std::string_view target, std::string_view keep) {
  // All three paths are checked before the swap starts, so a refused one leaves every file as it
  // was.
  for (std::string_view p : {candidate, target, keep}) {
    if (auto err = CheckPath(p)) return err;
  }
  if (auto err = sys::SwapKeeping(sys::Clean(candidate), sys::Clean(target), sys::Clean(keep))) {
    return fault::Wrap(kMsgStreamReplace, "stream.replace", err);
  }
  return {};
}

// Runs ReadStream inside WriteStream's producer, so the source is hashed while it is read and the
// candidate while it is written. Both have to equal expected_source before the target is touched.
base::Error CopyStream(const base::Context& ctx, std::string_view source, std::string_view target,
                       std::string_view expected_current, std::string_view expected_source,
                       const StreamOptions& options) {
  if (expected_source.empty()) return base::NewError(kMsgStreamUnconfirmed);
  const std::string wanted(expected_source);
  auto result = WriteStream(ctx, target, expected_current, expected_source, [&](Writer& w) -> base::Error {
    auto got = ReadStream(ctx, source, [&](Reader& r) { return Copy(w, r); });
    if (!got) return got.error();
    // Returning an error from the producer discards the candidate, so a source with other content
    // does not reach the target.
    if (*got != wanted) return ErrChanged();
    return {};
  }, options);
  // The hash is dropped because on success it equals expected_source, which the caller already
  // has.
  return result ? base::Error() : result.error();
}

// The same folder sync that WriteStream does with sync_folder set, as a separate step for callers
// that moved files with it off.
base::Error SyncFolder(std::string_view path) {
  if (auto err = CheckPath(path)) return err;
  if (auto err = sys::SyncDir(sys::Clean(path))) return fault::Wrap(kMsgStreamReplace, "stream.sync-folder", err);
  return {};
}

}  // namespace vq::safeio
