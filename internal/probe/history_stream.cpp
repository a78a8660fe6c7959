// Streamed rewrite of one rollout, its staging as original and candidate in
// the family's backup folder, the free-space checks and the release of
// candidates after a commit.
#include <cstdio>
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

constexpr std::string_view kSettingsName = "\"thread_settings_applied\"";
constexpr std::string_view kMetaName = "\"session_meta\"";

fs::path fsPath(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// One line of the body (not the first).
base::Result<Rewrite> rewriteBodyLine(std::string_view line, const historyNode& node, std::string_view target) {
  if (blank(line)) return Rewrite{std::string(line), {}};
  if (!validJson(line)) return base::Fail(migrationError("INVALID_RECORD"));
  if (line.find(kSettingsName) != std::string_view::npos) return rewriteAppliedSettings(line, node, target);
  if (line.find(kMetaName) != std::string_view::npos) {
    std::string type, payload;
    if (!hjson::decodeObject(line, {{"type", hjson::Kind::Text, &type}, {"payload", hjson::Kind::Raw, &payload}})) {
      return base::Fail(migrationError("FORMAT"));
    }
    if (type == "session_meta") {
      auto h = decodeHeader(line);
      if (!h) return base::Fail(h.error());
      if (h->id == node.header.id) return rewriteHistory(line, h->id, node.header.provider, target);
    }
  }
  return Rewrite{std::string(line), {}};
}

}  // namespace

std::string stagedName(int64_t n, std::string_view kind) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld-", static_cast<long long>(n));
  return buf + std::string(kind);
}

base::Result<TransformResult> transformHistory(const base::Context& ctx, safeio::Reader& in, safeio::Writer& out,
                                               const historyNode& node, std::string_view target,
                                               const historyMappings& mappings, size_t buffer,
                                               std::vector<int64_t>* line_ends) {
  TransformResult res;
  std::string buf(buffer ? std::max<size_t>(buffer, 16) : kStreamBuffer, '\0');
  std::string pending;  // a line that spans several fills
  size_t have = 0, pos = 0;
  bool eof = false;
  auto handle = [&](std::string_view line) -> base::Error {
    auto r = res.size == 0 ? rewriteFamilyHeader(line, node, target, mappings) : rewriteBodyLine(line, node, target);
    if (!r) return r.error();
    for (auto e : r->edits) res.edits.push_back({e.start + res.size, e.end + res.size, e.delta});
    if (auto e = out.Write(r->bytes)) return familyError("WRITE", e);
    res.size += static_cast<int64_t>(line.size());
    if (line_ends) line_ends->push_back(res.size);
    return {};
  };
  for (;;) {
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
      err = handle(piece);
    } else {
      pending.append(piece);
      err = handle(pending);
      pending.clear();
    }
    if (err) return base::Fail(err);
  }
  if (!pending.empty()) return base::Fail(migrationError("FORMAT"));
  if (res.size == 0) return base::Fail(migrationError("HEADER"));
  return res;
}

base::Error withDecodedHistory(safeio::Reader& in, bool compressed,
                               const std::function<base::Error(safeio::Reader&)>& f) {
  if (!compressed) return f(in);
  auto dec = ZstdReader::Make(in);
  if (!dec) return familyError("ZSTD", dec.error());
  return f(**dec);
}

base::Result<ScanResult> scanStreamed(const base::Context& ctx, const historyNode& node, std::string_view target,
                                      const historyMappings& mappings, safeio::Writer* out,
                                      std::vector<int64_t>* line_ends) {
  ScanResult res;
  HashingWriter hashed(out);
  auto stored = safeio::ReadStream(ctx, node.path, [&](safeio::Reader& r) -> base::Error {
    return withDecodedHistory(r, isCompressedPath(node.path), [&](safeio::Reader& d) -> base::Error {
      auto t = transformHistory(ctx, d, hashed, node, target, mappings, 0, line_ends);
      if (!t) return t.error();
      res.size = t->size;
      res.edits = std::move(t->edits);
      return {};
    });
  });
  if (!stored) return base::Fail(stored.error());
  res.stored_hash = *stored;
  res.new_hash = hashed.FinalHex();
  return res;
}

base::Result<StageResult> historyJob::stageStream(const historyNode& node, std::string_view target,
                                                  const historyMappings& mappings,
                                                  const std::function<base::Result<std::string>()>& prepare,
                                                  int64_t number, std::vector<int64_t>* line_ends) {
  auto first = scanStreamed(ctx, node, target, mappings, nullptr, line_ends);
  if (!first) return base::Fail(familyError("STREAM", first.error()));
  StageResult res{first->stored_hash, first->stored_hash, first->size, first->edits};
  if (first->edits.empty()) return res;

  std::error_code ec;
  auto stored_size = fs::file_size(fsPath(node.path), ec);
  if (ec) return base::Fail(base::ErrnoError("history.size", ec.value()));
  if (auto e = spaceForHistory(journal, 3 * static_cast<uint64_t>(stored_size), free_space)) return base::Fail(e);
  auto dir = prepare();
  if (!dir) return base::Fail(dir.error());
  std::string original = base::path::native::Join(*dir, stagedName(number, "original"));
  std::string candidate = base::path::native::Join(*dir, stagedName(number, "candidate"));

  if (auto e = point("stage.before-copy")) return base::Fail(e);
  if (auto e = safeio::CopyStream(ctx, node.path, original, "", first->stored_hash)) {
    return base::Fail(familyError("BACKUP", e));
  }
  if (auto e = point("stage.before-candidate")) return base::Fail(e);
  bool compressed = isCompressedPath(node.path);
  auto written = safeio::WriteStream(ctx, candidate, "", "", [&](safeio::Writer& w) -> base::Error {
    BufferedWriter buffered(w);
    std::unique_ptr<ZstdWriter> z;
    safeio::Writer* sink = &buffered;
    if (compressed) {
      auto made = ZstdWriter::Make(buffered);
      if (!made) return made.error();
      z = std::move(*made);
      sink = z.get();
    }
    auto second = scanStreamed(ctx, node, target, mappings, sink);
    if (!second) return second.error();
    base::Error closed = z ? z->Close() : base::Error();
    base::Error flushed = buffered.Flush();
    if (closed || flushed) return base::Join({closed, flushed});
    if (second->stored_hash != first->stored_hash || second->new_hash != first->new_hash) {
      return safeio::ErrChanged();
    }
    return {};
  });
  if (!written) return base::Fail(familyError("WRITE", written.error()));

  if (compressed) {
    HashingWriter decoded(nullptr);
    auto again = safeio::ReadStream(ctx, candidate, [&](safeio::Reader& r) -> base::Error {
      return withDecodedHistory(r, true, [&](safeio::Reader& d) { return safeio::Copy(decoded, d); });
    });
    if (!again) return base::Fail(familyError("ZSTD_VERIFY", again.error()));
    if (*again != *written || decoded.FinalHex() != first->new_hash) {
      return base::Fail(familyError("ZSTD_VERIFY"));
    }
  } else if (*written != first->new_hash) {
    return base::Fail(migrationError("VERIFY"));
  }
  res.new_hash = *written;
  return res;
}

base::Error spaceForHistory(std::string_view path, uint64_t needed, const FreeFunc& free_space) {
  auto free = free_space(path);
  if (!free) return {};  // unmeasurable space never blocks the migration
  if (*free >= needed && *free - needed >= kSpaceReserve) return {};
  uint64_t mb = (needed - *free + 17825791ULL) / 1048576ULL;
  char buf[256];
  std::snprintf(buf, sizeof buf, std::string(kSpaceFormat).c_str(), static_cast<unsigned long long>(mb));
  return base::NewError(buf);
}

base::Error checkHistoryCommitSpace(std::string_view journal, const familyIntent& intent,
                                    const FreeFunc& free_space) {
  uint64_t largest = 0;
  for (const auto& f : intent.files) {
    if (f.old_hash == f.new_hash) continue;
    std::string p = base::path::native::Join(base::path::native::Join(journal, intent.dir),
                                             stagedName(f.number, "candidate"));
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(p), ec);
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

void releaseStagedCandidates(const base::Context& ctx, std::string_view journal, const familyIntent& intent) {
  (void)ctx;
  if (!matchBackupDir(intent.dir)) return;
  // Called once no journal names them: they are not read again, so they go
  // without a read (in the state just seen); what stays is swept later.
  std::set<std::string> names;
  for (const auto& f : intent.files) {
    if (f.old_hash != f.new_hash) names.insert(stagedName(f.number, "candidate"));
  }
  (void)safeio::SweepCandidates(base::path::native::Join(journal, intent.dir), {},
                                [&](std::string_view n) { return names.contains(std::string(n)); });
}

}  // namespace vq::probe
