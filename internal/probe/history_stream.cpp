// Streamed rewrite of one rollout, its staging as original and candidate in
// the family's backup folder, the free-space checks and the release of
// candidates after a commit.
#include <cstdio>
#include <optional>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/path.hpp"
#include "internal/base/syserror.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/probe/history_json.hpp"

namespace vq::probe {

namespace fs = std::filesystem;

namespace {

// Cheap substring tests that pick out the few lines worth decoding. The quotes belong to the
// match, but a hit only says that the line may be of that kind.
constexpr std::string_view kSettingsName = "\"thread_settings_applied\"";
constexpr std::string_view kMetaName = "\"session_meta\"";

// Going through char8_t makes the path read as UTF-8 on Windows as well, where plain char would be
// taken in the system code page.
fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// An empty view counts as blank. Blank lines are not JSON and would otherwise fail the whole
// rollout.
bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// One line of the body (not the first); nullopt when it stays as it is,
// which is most lines: they are passed on without a copy.
base::Result<std::optional<Rewrite>> rewriteBodyLine(std::string_view line, const historyNode& node,
                                                     std::string_view target) {
  using Out = std::optional<Rewrite>;
  if (blank(line)) return Out();
  // Checked before the name searches, so a damaged record stops the rewrite even if nothing in it
  // would have changed.
  if (!validJson(line)) return base::Fail(migrationError("INVALID_RECORD"));
  if (line.find(kSettingsName) != std::string_view::npos) {
    auto r = rewriteAppliedSettings(line, node, target);
    if (!r) return base::Fail(r.error());
    return Out(std::move(*r));
  }
  if (line.find(kMetaName) != std::string_view::npos) {
    std::string type, payload;
    if (!hjson::decodeObject(line, {{"type", hjson::Kind::Text, &type}, {"payload", hjson::Kind::Raw, &payload}})) {
      return base::Fail(migrationError("FORMAT"));
    }
    // The name may also occur elsewhere in a record, so the decoded type decides.
    if (type == "session_meta") {
      auto h = decodeHeader(line);
      if (!h) return base::Fail(h.error());
      // A session_meta that names another chat is passed on unchanged.
      if (h->id == node.header.id) {
        auto r = rewriteHistory(line, h->id, node.header.provider, target);
        if (!r) return base::Fail(r.error());
        return Out(std::move(*r));
      }
    }
  }
  return Out();
}

}  // namespace

// Pads the number to six digits: 7 with "candidate" gives "000007-candidate". The space check and
// the release below rebuild names with it, so a change here loses sight of candidates already
// staged.
std::string stagedName(int64_t n, std::string_view kind) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld-", static_cast<long long>(n));
  return buf + std::string(kind);
}

base::Result<TransformResult> transformHistory(const base::Context& ctx, safeio::Reader& in, safeio::Writer& out,
                                               const historyNode& node, std::string_view target,
                                               const historyMappings& mappings, size_t buffer,
                                               std::vector<int64_t>* line_ends) {
  // Cuts the input at line feeds and passes each line, its line feed included, to handle, which
  // writes it rewritten or as it is. The size, the edits and the line ends are all counted in
  // bytes of the input, not of the output.
  TransformResult res;
  // A size of 0 selects the default buffer, and smaller requests are raised to 16. A short buffer
  // costs only more copying through pending.
  std::string buf(buffer ? std::max<size_t>(buffer, 16) : kStreamBuffer, '\0');
  std::string pending;  // a line that spans several fills
  size_t have = 0, pos = 0;
  bool eof = false;
  auto handle = [&](std::string_view line) -> base::Error {
    std::optional<Rewrite> r;
    // Only the first line sees a size of 0, because each handled line holds at least its line
    // feed.
    if (res.size == 0) {
      auto first = rewriteFamilyHeader(line, node, target, mappings);
      if (!first) return first.error();
      r = std::move(*first);
    } else {
      auto body = rewriteBodyLine(line, node, target);
      if (!body) return body.error();
      r = std::move(*body);
    }
    if (r) {
      // Edits arrive relative to their line and are shifted to the file: in a line starting at
      // byte 200, an edit over 10 to 20 becomes 210 to 220. The size must therefore not advance
      // before this.
      for (auto e : r->edits) res.edits.push_back({e.start + res.size, e.end + res.size, e.delta});
    }
    if (auto e = out.Write(r ? std::string_view(r->bytes) : line)) return familyError("WRITE", e);
    res.size += static_cast<int64_t>(line.size());
    // The offset just past the line feed: lines of 5 and 7 bytes give 5 and 12.
    if (line_ends) line_ends->push_back(res.size);
    return {};
  };
  for (;;) {
    // Checked on each round, so cancelling takes effect between lines of a large file too.
    if (auto e = ctx.Err()) return base::Fail(e);
    if (pos == have) {
      if (eof) break;
      auto n = in.Read(buf.data(), buf.size());
      if (!n) return base::Fail(familyError("READ", n.error()));
      have = *n;
      pos = 0;
      if (*n == 0) {
        eof = true;
        continue;
      }
    }
    std::string_view chunk(buf.data() + pos, have - pos);
    size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      // Tested before appending, so a line without an end cannot grow pending past the record
      // limit.
      if (pending.size() + chunk.size() > static_cast<size_t>(kRecordLimit)) {
        return base::Fail(migrationError("RECORD_SIZE"));
      }
      pending.append(chunk);
      pos = have;
      continue;
    }
    std::string_view piece = chunk.substr(0, lf + 1);
    pos += lf + 1;
    if (pending.size() + piece.size() > static_cast<size_t>(kRecordLimit)) {
      return base::Fail(migrationError("RECORD_SIZE"));
    }
    base::Error err;
    if (pending.empty()) {
      // A line lying whole in the buffer is handled in place; the buffer is not refilled until the
      // view is done with.
      err = handle(piece);
    } else {
      pending.append(piece);
      err = handle(pending);
      pending.clear();
    }
    if (err) return base::Fail(err);
  }
  // A last line without its line feed may be a record cut short, so the file is refused.
  if (!pending.empty()) return base::Fail(migrationError("FORMAT"));
  // An empty input has no header to rewrite.
  if (res.size == 0) return base::Fail(migrationError("HEADER"));
  return res;
}

// Gives f the plain content whether or not the file is compressed. The decoder lives only for this
// call, so f must not keep the reader.
base::Error withDecodedHistory(safeio::Reader& in, bool compressed,
                               const std::function<base::Error(safeio::Reader&)>& f) {
  if (!compressed) return f(in);
  auto dec = ZstdReader::Make(in);
  if (!dec) return familyError("ZSTD", dec.error());
  return f(**dec);
}

base::Result<ScanResult> scanStreamed(const base::Context& ctx, const historyNode& node, std::string_view target,
                                      const historyMappings& mappings, safeio::Writer* out,
                                      std::vector<int64_t>* line_ends, safeio::FileState* state, bool hash_output) {
  // Reads the rollout once and yields two hashes: stored_hash covers the file as it lies on disk,
  // new_hash the rewritten content before any compression. Without an output the pass only
  // measures and hashes. With an output and hash_output false, new_hash stays empty.
  ScanResult res;
  HashingWriter hashed(out);
  safeio::Writer* sink = hash_output || !out ? static_cast<safeio::Writer*>(&hashed) : out;
  auto stored = safeio::ReadStream(
      ctx, node.path,
      [&](safeio::Reader& r) -> base::Error {
        return withDecodedHistory(r, isCompressedPath(node.path), [&](safeio::Reader& d) -> base::Error {
          auto t = transformHistory(ctx, d, *sink, node, target, mappings, 0, line_ends);
          if (!t) return t.error();
          res.size = t->size;
          res.edits = std::move(t->edits);
          return {};
        });
      },
      state);
  if (!stored) return base::Fail(stored.error());
  res.stored_hash = *stored;
  if (sink == &hashed) res.new_hash = hashed.FinalHex();
  return res;
}

base::Result<StageResult> historyJob::stageBeside(const historyNode& node, std::string_view target,
                                                  const historyMappings& mappings, bool certain,
                                                  std::vector<int64_t>* line_ends) {
  namespace np = base::path::native;
  // Tells two failures apart: the state could not be read, or there is no file.
  auto before = safeio::StateOf(node.path);
  if (!before) return base::Fail(familyError("READ", before.error()));
  if (!*before) return base::Fail(migrationError("MISSING_FILE"));
  const bool compressed = isCompressedPath(node.path);
  const std::string folder = np::Dir(node.path);
  // Ends in one of two ways. An unchanged rollout gives equal hashes and an empty candidate path;
  // a changed one gives the path, hash and state of a new file written beside it.
  StageResult res;

  if (!compressed && static_cast<int64_t>((*before)->size) < kMemoryLimit) {
    // Small plain files: one read into memory, the rewrite in memory.
    std::string bytes;
    safeio::FileState read_state;
    auto hash = safeio::ReadStream(
        ctx, node.path,
        [&](safeio::Reader& r) -> base::Error {
          StringWriter all;
          if (auto e = safeio::Copy(all, r)) return e;
          bytes = std::move(all.out);
          return {};
        },
        &read_state);
    if (!hash) return base::Fail(familyError("READ", hash.error()));
    // The size was taken before the read, so more bytes than the limit mean that the file grew in
    // between.
    if (static_cast<int64_t>(bytes.size()) > kMemoryLimit) return base::Fail(familyError("READ", safeio::ErrChanged()));
    prove(node.path, read_state, *hash);
    StringReader in(bytes);
    StringWriter out;
    // Passing the file's size as the buffer lets the whole content fit in one fill.
    auto t = transformHistory(ctx, in, out, node, target, mappings, bytes.size(), line_ends);
    if (!t) return base::Fail(t.error());
    // Starts out as the unchanged result; the candidate's hash, path and state replace these
    // values below.
    res = StageResult{*hash, *hash, t->size, std::move(t->edits), "", read_state};
    // Compares bytes, not edits, so an edit that writes back the same text does not produce a
    // candidate.
    if (out.out == bytes) {
      res.edits.clear();
      return res;
    }
    if (auto e = spaceForHistory(folder, out.out.size(), free_space)) return base::Fail(e);
    if (auto e = point("stage.before-candidate")) return base::Fail(e);
    auto staged = safeio::StageBeside(ctx, node.path, [&](safeio::Writer& w) { return w.Write(out.out); }, true);
    if (!staged) return base::Fail(familyError("WRITE", staged.error()));
    prove(staged->path, staged->state, staged->hash);
    res.new_hash = staged->hash;
    res.candidate = staged->path;
    res.state = staged->state;
    return res;
  }

  // Large or compressed files stream; without a moved header the first pass
  // only reads, and most such files end there.
  std::optional<ScanResult> first;
  // This pass writes nothing. A caller that already knows the file will change passes certain and
  // saves one read of it.
  if (!certain) {
    safeio::FileState read_state;
    auto scan = scanStreamed(ctx, node, target, mappings, nullptr, line_ends, &read_state);
    if (!scan) return base::Fail(familyError("STREAM", scan.error()));
    prove(node.path, read_state, scan->stored_hash);
    res = StageResult{scan->stored_hash, scan->stored_hash, scan->size, scan->edits, "", read_state};
    if (scan->edits.empty()) return res;
    first = std::move(*scan);
    line_ends = nullptr;  // taken in the first pass
  }
  // The output's size is not known before it is written, so the current stored size serves as the
  // estimate.
  if (auto e = spaceForHistory(folder, (*before)->size, free_space)) return base::Fail(e);
  if (auto e = point("stage.before-candidate")) return base::Fail(e);
  ScanResult pass;
  safeio::FileState read_state;
  std::string decoded;  // the compressed candidate's content hash, as written
  auto staged = safeio::StageBeside(
      ctx, node.path,
      [&](safeio::Writer& w) -> base::Error {
        BufferedWriter buffered(w);
        std::unique_ptr<ZstdWriter> z;
        std::unique_ptr<ZstdCheck> check;
        std::unique_ptr<TeeWriter> tee;
        safeio::Writer* sink = &buffered;
        if (compressed) {
          auto made_check = ZstdCheck::Make();
          if (!made_check) return made_check.error();
          check = std::move(*made_check);
          // Compressed output goes from the rewrite through the compressor to the tee, which feeds
          // both the file buffer and a decoder. The candidate is thus checked while it is written,
          // without reading it again.
          tee = std::make_unique<TeeWriter>(buffered, *check);
          auto made = ZstdWriter::Make(*tee);
          if (!made) return made.error();
          z = std::move(*made);
          sink = z.get();
        }
        auto scan = scanStreamed(ctx, node, target, mappings, sink, line_ends, &read_state, compressed);
        if (!scan) return scan.error();
        // The compressor emits its last bytes on Close, so the buffer can be flushed only
        // afterwards. Both run even if the first fails, and their errors are joined.
        base::Error closed = z ? z->Close() : base::Error();
        base::Error flushed = buffered.Flush();
        if (closed || flushed) return base::Join({closed, flushed});
        if (check) {
          auto got = check->Finish();
          if (!got) return familyError("ZSTD_VERIFY", got.error());
          decoded = *got;
        }
        pass = std::move(*scan);
        // The rollout may have been written to between the passes. A plain file has no new_hash in
        // this pass, so its content is compared further down through the candidate's own hash.
        if (first && (pass.stored_hash != first->stored_hash || (compressed && pass.new_hash != first->new_hash))) {
          return safeio::ErrChanged();
        }
        return {};
      },
      true);
  if (!staged) {
    // A failed decode check keeps its own code instead of being reported as a write failure.
    if (migrationCode(staged.error()) == "E_THREAD_MIGRATION_ZSTD_VERIFY") return base::Fail(staged.error());
    return base::Fail(familyError("WRITE", staged.error()));
  }
  // What was written must be what the content hash says: a compressed
  // candidate decodes to it, a plain one is it.
  const std::string content = compressed ? pass.new_hash : staged->hash;
  // A compressed candidate must decode to the hash of what went into the compressor. A plain one
  // must match the first pass, and with certain there was no first pass to compare with.
  bool verified = compressed ? decoded == content : (!first || first->new_hash == content);
  if (!verified) {
    (void)safeio::RemoveLeftover(staged->path);
    return base::Fail(compressed ? familyError("ZSTD_VERIFY") : migrationError("VERIFY"));
  }
  prove(node.path, read_state, pass.stored_hash);
  prove(staged->path, staged->state, staged->hash);
  // The second hash is that of the candidate as stored, so for a compressed rollout it differs
  // from the content hash verified above.
  return StageResult{pass.stored_hash, staged->hash, pass.size, std::move(pass.edits), staged->path, staged->state};
}

base::Error spaceForHistory(std::string_view path, uint64_t needed, const FreeFunc& free_space) {
  auto free = free_space(path);
  if (!free) return {};  // unmeasurable space never blocks the migration
  // The first comparison keeps the unsigned subtraction from wrapping when less is free than
  // needed.
  if (*free >= needed && *free - needed >= kSpaceReserve) return {};
  // 17825791 is 17 times 1048576 less one, so the division rounds up. Needing 100 MiB with 90 free
  // gives 26. With 1 MiB more free than needed, the subtraction wraps and the addition wraps it
  // back, giving 15.
  uint64_t mb = (needed - *free + 17825791ULL) / 1048576ULL;
  char buf[256];
  std::snprintf(buf, sizeof buf, std::string(kSpaceFormat).c_str(), static_cast<unsigned long long>(mb));
  return base::NewError(buf);
}

base::Error checkHistoryCommitSpace(std::string_view journal, const familyIntent& intent,
                                    const FreeFunc& free_space) {
  // Takes the largest candidate in the journal, not their sum. If none counts, the check still
  // runs with 0 and asks for the reserve alone.
  uint64_t largest = 0;
  for (const auto& f : intent.files) {
    // Equal hashes mean that the file does not change, so no candidate is expected.
    if (f.old_hash == f.new_hash) continue;
    if (intent.version == kBesideFamily) {
      // Renamed in at the commit: it only has to be there.
      auto st = safeio::StateOf(f.candidate);
      if (!st || !*st) return base::Join({migrationError("CANDIDATE"), st ? base::Error() : st.error()});
      continue;
    }
    std::string p = base::path::native::Join(base::path::native::Join(journal, intent.dir),
                                             stagedName(f.number, "candidate"));
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(p), ec);
    // symlink_status does not follow links, so a link under the candidate's name is refused, as is
    // a missing file.
    if (ec || st.type() != fs::file_type::regular) {
      base::Error cause = ec ? base::ErrnoError("history.stat", ec.value()) : base::Error();
      return base::Join({migrationError("CANDIDATE"), cause});
    }
    auto size = fs::file_size(fsPath(p), ec);
    if (ec) return base::Join({migrationError("CANDIDATE"), base::ErrnoError("history.stat", ec.value())});
    largest = std::max<uint64_t>(largest, size);
  }
  return spaceForHistory(journal, largest, free_space);
}

// Works out the name of the replaced file from the candidate's and the rollout's names, and places
// it in the rollout's folder. The release below relies on getting the same name again.
std::string keepName(const familyFile& file) {
  namespace np = base::path::native;
  return np::Join(np::Dir(file.path), safeio::SwapBackupName(np::Base(file.candidate), np::Base(file.path)));
}

// Removal is best effort and its errors are dropped. Call it only after the commit, since the
// replaced files kept beside the rollouts go as well.
void releaseStagedCandidates(const base::Context& ctx, std::string_view journal, const familyIntent& intent) {
  (void)ctx;
  namespace np = base::path::native;
  if (intent.version == kBesideFamily) {
    // The replaced files kept beside the rollouts, and any candidate left.
    for (const auto& f : intent.files) {
      // An unchanged file left nothing beside it, and without a candidate name the kept file's
      // name cannot be worked out.
      if (f.old_hash == f.new_hash || f.candidate.empty()) continue;
      // Exact names of ours beside the rollout: no need to list the folder.
      (void)safeio::RemoveLeftover(keepName(f));
      (void)safeio::RemoveLeftover(f.candidate);
    }
    return;
  }
  // A folder whose name is not of the backup form is left alone.
  if (!matchBackupDir(intent.dir)) return;
  // Called once no journal names them: they are not read again, so they go
  // without a read (in the state just seen); what stays is swept later.
  std::set<std::string> names;
  for (const auto& f : intent.files) {
    // Only candidate names are collected, so the originals staged in the same folder stay.
    if (f.old_hash != f.new_hash) names.insert(stagedName(f.number, "candidate"));
  }
  (void)safeio::SweepCandidates(base::path::native::Join(journal, intent.dir), {},
                                [&](std::string_view n) { return names.contains(std::string(n)); });
}

}  // namespace vq::probe
