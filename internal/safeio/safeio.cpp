#include "internal/safeio/safeio.hpp"

#include <atomic>
#include <mutex>

#include "internal/base/crypto.hpp"
#include "internal/base/encoding.hpp"
#include "internal/base/syserror.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/fault/fault.hpp"
#include "internal/safeio/sys.hpp"

namespace vq::safeio {

namespace {

constexpr std::string_view kCandidatePrefix = ".veltrasquimore-";
constexpr std::string_view kCandidateSuffix = ".tmp";

}  // namespace

const base::Error& ErrChanged() {
  static const base::Error err =
      base::NewError("E_CHANGED: o arquivo mudou durante a operação; nenhuma substituição foi feita");
  return err;
}

bool Same(const Snapshot& a, const Snapshot& b) { return a.exists == b.exists && a.bytes == b.bytes; }

void WriteJson(base::JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Member("exists", s.exists);
  if (!s.bytes.empty()) w.Member("bytes", base::Base64Encode(s.bytes));
  w.EndObject();
}

std::string ToJson(const Snapshot& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  return w.Take();
}

std::optional<Snapshot> SnapshotFromJson(const base::JsonValue& v) {
  if (!v.IsObject()) return std::nullopt;
  Snapshot s;
  bool have_exists = false;
  for (const auto& [name, member] : v.members) {
    if (name == "exists") {
      if (!member.IsBool()) return std::nullopt;
      s.exists = member.boolean;
      have_exists = true;
    } else if (name == "bytes") {
      if (!member.IsString()) return std::nullopt;
      auto bytes = base::Base64Decode(member.string);
      if (!bytes) return std::nullopt;
      s.bytes = std::move(*bytes);
    } else {
      return std::nullopt;
    }
  }
  if (!have_exists || (!s.exists && !s.bytes.empty())) return std::nullopt;
  return s;
}

std::string Hash(std::string_view bytes) { return base::Sha256Hex(bytes); }

base::Error CheckPath(std::string_view path) {
  if (!sys::IsAbs(path)) return base::NewError("E_PATH: caminho não absoluto");
  std::string cur = sys::Clean(path);
  if (sys::IsNetwork(cur)) return base::NewError("E_PATH: pasta de rede não suportada");
  for (;;) {
    auto st = sys::Lstat(cur, false);
    if (!st) return fault::Wrap("E_PATH: pasta inacessível", "path.lstat", st.error());
    if (*st && (*st)->link) return base::NewError("E_PATH: link ou junction não é permitido");
    std::string parent = sys::Dir(cur);
    if (parent == cur) return {};
    cur = std::move(parent);
  }
}

base::Result<Snapshot> ReadLimit(std::string_view path, int64_t limit) {
  if (limit <= 0) return base::Fail("E_SIZE: limite inválido");
  if (auto err = CheckPath(path)) return base::Fail(err);
  const std::string p = sys::Clean(path);
  auto file = sys::File::OpenRead(p);
  if (!file) {
    if (sys::IsNotFound(file.error())) return Snapshot{};
    return base::Fail(fault::Wrap("E_READ: não foi possível ler o arquivo", "file.open", file.error()));
  }
  auto st = file->Fstat();
  if (!st) return base::Fail(fault::Wrap("E_READ: arquivo não regular ou muito grande", "file.stat", st.error()));
  if (!st->regular || st->size > static_cast<uint64_t>(limit)) {
    return base::Fail("E_READ: arquivo não regular ou muito grande");
  }
  // Read at most limit + 1 bytes: one more than allowed proves the file grew.
  Snapshot out;
  out.exists = true;
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  out.bytes.reserve(static_cast<size_t>(st->size));
  char buf[65536];
  while (out.bytes.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - out.bytes.size()));
    auto n = file->Read(buf, want);
    if (!n) return base::Fail(fault::Wrap("E_READ: leitura incompleta", "file.read", n.error()));
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  if (out.bytes.size() > static_cast<uint64_t>(limit)) return base::Fail("E_READ: leitura incompleta");
  return out;
}

base::Result<Snapshot> Read(std::string_view path) { return ReadLimit(path, kDefaultLimit); }

base::Error PrivateDir(std::string_view path) {
  if (auto err = CheckPath(path)) return err;
  const std::string p = sys::Clean(path);
  if (auto err = sys::MkdirAll(p)) {
    return fault::Wrap("E_DIRECTORY: não foi possível criar pasta", "directory.create", err);
  }
  return sys::SecurePath(p, true);
}

namespace {

// Deletes the candidate on every way out of a write.
class CandidateGuard {
 public:
  explicit CandidateGuard(std::string path) : path_(std::move(path)) {}
  ~CandidateGuard() {
    // A leftover candidate carries the private prefix and is never read.
    if (!path_.empty()) (void)sys::RemoveFile(path_);
  }
  CandidateGuard(const CandidateGuard&) = delete;
  CandidateGuard& operator=(const CandidateGuard&) = delete;
  // The candidate became the target.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

base::Error WriteAtomicCompareLimit(std::string_view path, const Snapshot& expected, std::string_view data,
                                    int64_t limit) {
  if (limit <= 0 || data.size() > static_cast<uint64_t>(limit)) {
    return base::NewError("E_SIZE: arquivo excede o limite");
  }
  if (auto err = CheckPath(path)) return err;
  const std::string target = sys::Clean(path);

  auto before = ReadLimit(target, limit);
  if (!before) return before.error();
  if (!Same(*before, expected)) return ErrChanged();

  const std::string dir = sys::Dir(target);
  if (auto err = sys::MkdirAll(dir)) {
    return fault::Wrap("E_DIRECTORY: pasta não gravável", "directory.create", err);
  }

  auto random = base::RandomBytes(16);
  if (!random) return random.error();
  const std::string candidate =
      sys::Join(dir, std::string(kCandidatePrefix) + base::HexLower(*random) + std::string(kCandidateSuffix));
  auto file = sys::File::CreateExclusive(candidate);
  if (!file) return fault::Wrap("E_WRITE: não foi possível criar candidato", "file.create-candidate", file.error());
  CandidateGuard guard(candidate);

  if (auto err = sys::SecurePath(candidate, false)) {
    (void)file->Close();  // the candidate is discarded; err is the failure
    return err;
  }

  base::Error io = file->WriteAll(data);
  if (!io) io = file->Sync();
  base::Error closed = file->Close();
  if (io || closed) {
    return fault::Wrap("E_WRITE: gravação incompleta; original preservado", "file.write-sync-close",
                       base::Join({io, closed}));
  }

  auto written = ReadLimit(candidate, limit);
  if (!written) {
    return fault::Wrap("E_VERIFY: candidato não corresponde ao planejado", "file.verify-candidate", written.error());
  }
  if (!written->exists || written->bytes != data) {
    return base::NewError("E_VERIFY: candidato não corresponde ao planejado");
  }

  testing::RunHook("write.before-recheck");
  auto again = ReadLimit(target, limit);
  if (!again) return again.error();
  if (!Same(*again, expected)) return ErrChanged();

  testing::RunHook("write.before-swap");
  if (auto err = sys::SwapCandidate(candidate, target, expected.exists)) {
    return fault::Wrap("E_REPLACE: não foi possível trocar o arquivo; verifique a recuperação", "file.replace", err);
  }
  guard.Release();

  auto after = ReadLimit(target, limit);
  if (!after) {
    return fault::Wrap("E_VERIFY: conteúdo final diverge do planejado", "file.verify-replacement", after.error());
  }
  if (!after->exists || after->bytes != data) {
    return base::NewError("E_VERIFY: conteúdo final diverge do planejado");
  }
  return {};
}

base::Error WriteAtomicCompare(std::string_view path, const Snapshot& expected, std::string_view data) {
  return WriteAtomicCompareLimit(path, expected, data, kDefaultLimit);
}

base::Error WritePrivate(std::string_view path, std::string_view data) {
  auto current = ReadLimit(path, kDefaultLimit);
  if (!current) return current.error();
  return WriteAtomicCompareLimit(path, *current, data, kDefaultLimit);
}

base::Result<std::string> Backup(std::string_view folder, std::string_view kind, const Snapshot& source) {
  if (auto err = PrivateDir(folder)) return base::Fail(err);
  auto random = base::RandomBytes(12);
  if (!random) return base::Fail(random.error());
  if (kind != "config" && kind != "catalog") return base::Fail("E_BACKUP: tipo inválido");

  std::string name = std::string(kind) + "-" + base::FileStamp(base::Now()) + "-" + base::HexLower(*random) + ".bak";
  std::string content;
  if (source.exists) {
    content = source.bytes;
  } else {
    name += ".absent";
    content = std::string(kAbsentBackupContent);
  }
  const std::string path = sys::Join(sys::Clean(folder), name);
  if (auto err = WriteAtomicCompareLimit(path, Snapshot{}, content, kDefaultLimit)) {
    return base::Fail(base::WrapError("E_BACKUP: " + err.Text(), err));
  }
  auto check = Read(path);
  if (!check) return base::Fail(fault::Wrap("E_BACKUP: cópia não verificada", "file.verify-backup", check.error()));
  if (!check->exists || check->bytes != content) return base::Fail("E_BACKUP: cópia não verificada");
  return path;
}

base::Error RemoveOwned(std::string_view path, const Snapshot& expected) {
  auto current = Read(path);
  if (!current) return current.error();
  if (!Same(*current, expected)) return ErrChanged();
  if (!current->exists) return {};
  if (auto err = sys::RemoveFile(sys::Clean(path))) {
    return fault::Wrap("E_REMOVE: arquivo temporário não removido", "file.remove-owned", err);
  }
  return {};
}

namespace {

bool busyIn(const base::Error& err, int depth) {
  if (!err || depth > 1000) return false;
  if (auto sys_err = dynamic_cast<const base::SystemError*>(err.Node())) {
    if (sys::BusyCode(sys_err->Code())) return true;
  }
  for (const auto& cause : err.Unwrap()) {
    if (busyIn(cause, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool ReplacementBusy(const base::Error& err) { return busyIn(err, 0); }

// ---------- test hook ----------

namespace {
std::mutex g_hook_mu;
std::function<void(std::string_view)> g_hook;
std::atomic<bool> g_hook_set{false};
}  // namespace

void testing::SetHook(std::function<void(std::string_view point)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
  g_hook_set = static_cast<bool>(g_hook);
}

void testing::RunHook(std::string_view point) {
  if (!g_hook_set) return;
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(point);
}

}  // namespace vq::safeio
