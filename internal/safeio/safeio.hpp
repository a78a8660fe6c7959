// Bounded reads and compare-then-swap writes of whole files, private folders,
// verified backups, owned removals and hashed streams for large files.
//
// Every write states what the caller believes the target holds now; a target
// that is not in that state is never overwritten (ErrChanged). New bytes go
// into an owner-only candidate beside the target, which is synced, read back
// and swapped in one step; the candidate is removed on every way out, except
// when a failed swap left no target: then it may be the only copy of the new
// bytes, stays, and the error names it; the old bytes wait beside it under
// the swap's backup name, a pair that FinishSwap completes.
//
// Operations that only fail return a base::Error (empty = success).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace vq::safeio {

// Messages of safe file storage and hashed streams.
inline constexpr std::string_view kMsgChanged =
    "E_CHANGED: o arquivo mudou durante a operação; nenhuma substituição foi feita";
inline constexpr std::string_view kMsgPathRelative = "E_PATH: caminho não absoluto";
inline constexpr std::string_view kMsgPathNetwork = "E_PATH: pasta de rede não suportada";
inline constexpr std::string_view kMsgPathInaccessible = "E_PATH: pasta inacessível";
inline constexpr std::string_view kMsgPathLink = "E_PATH: link ou junction não é permitido";
inline constexpr std::string_view kMsgSizeLimit = "E_SIZE: limite inválido";
inline constexpr std::string_view kMsgSizeExceeded = "E_SIZE: arquivo excede o limite";
inline constexpr std::string_view kMsgReadFailed = "E_READ: não foi possível ler o arquivo";
inline constexpr std::string_view kMsgReadNotRegular = "E_READ: arquivo não regular ou muito grande";
inline constexpr std::string_view kMsgReadIncomplete = "E_READ: leitura incompleta";
inline constexpr std::string_view kMsgDirectoryCreate = "E_DIRECTORY: não foi possível criar pasta";
inline constexpr std::string_view kMsgDirectoryNotWritable = "E_DIRECTORY: pasta não gravável";
inline constexpr std::string_view kMsgWriteCandidate = "E_WRITE: não foi possível criar candidato";
inline constexpr std::string_view kMsgWriteIncomplete = "E_WRITE: gravação incompleta; original preservado";
inline constexpr std::string_view kMsgVerifyCandidate = "E_VERIFY: candidato não corresponde ao planejado";
inline constexpr std::string_view kMsgReplace =
    "E_REPLACE: não foi possível trocar o arquivo; verifique a recuperação";
inline constexpr std::string_view kMsgVerifyFinal = "E_VERIFY: conteúdo final diverge do planejado";
inline constexpr std::string_view kMsgBackupKind = "E_BACKUP: tipo inválido";
inline constexpr std::string_view kMsgBackup = "E_BACKUP: ";
inline constexpr std::string_view kMsgBackupUnverified = "E_BACKUP: cópia não verificada";
inline constexpr std::string_view kMsgRemove = "E_REMOVE: arquivo temporário não removido";
inline constexpr std::string_view kMsgStreamIncomplete = "E_READ: leitura do histórico incompleta";
inline constexpr std::string_view kMsgStreamInaccessible = "E_READ: arquivo inacessível";
inline constexpr std::string_view kMsgStreamNotRegular = "E_NOT_REGULAR: o histórico não é um arquivo regular";
inline constexpr std::string_view kMsgStreamUnconfirmed = "E_VERIFY: candidato não confirmado";
inline constexpr std::string_view kMsgStreamStart = "E_WRITE: não foi possível iniciar a gravação";
inline constexpr std::string_view kMsgStreamDiverged = "E_VERIFY: candidato divergente";
inline constexpr std::string_view kMsgStreamReplace = "E_REPLACE: falha ao substituir histórico";
inline constexpr std::string_view kMsgAclProtect = "E_ACL: não foi possível proteger o arquivo";
inline constexpr std::string_view kMsgAclUser = "E_ACL: usuário não identificado";
inline constexpr std::string_view kMsgAclDescriptor = "E_ACL: descritor inválido";
inline constexpr std::string_view kMsgAclUnavailable = "E_ACL: descritor indisponível";
inline constexpr std::string_view kMsgSwap = "E_SWAP: troca interrompida com conteúdo inesperado; arquivos mantidos";
inline constexpr std::string_view kMsgReplaceKept = "; o novo conteúdo ficou em ";  // + the candidate's path
inline constexpr std::string_view kMsgMove = "E_MOVE: não foi possível mover o arquivo";
inline constexpr std::string_view kMsgRead = "E_READ: ";  // + the system's text

// Limit of Read, WriteAtomicCompare, WritePrivate, Backup and RemoveOwned.
inline constexpr int64_t kDefaultLimit = 33554432;  // 32 MiB

// Content of the backup that stands for a file that did not exist (33 bytes).
inline constexpr std::string_view kAbsentBackupContent = "The original file did not exist.\n";

// The state of one file, as read or as expected. A missing file is
// {exists false, no bytes}.
struct Snapshot {
  bool exists = false;
  std::string bytes;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Same flag and same bytes.
bool Same(const Snapshot& a, const Snapshot& b);

// JSON form: "exists", then "bytes" as standard base64 (left out when empty).
void WriteJson(base::JsonWriter& w, const Snapshot& s);
std::string ToJson(const Snapshot& s);
// The snapshot of a JSON value in that form; nullopt when it is malformed
// (missing or non-boolean "exists", bad base64, bytes on a missing file,
// unknown members).
std::optional<Snapshot> SnapshotFromJson(const base::JsonValue& v);

// "E_CHANGED: o arquivo mudou durante a operação; nenhuma substituição foi feita".
// Compare with base::Is: callers may receive it wrapped.
const base::Error& ErrChanged();

// SHA-256 as 64 lowercase hexadecimal digits.
std::string Hash(std::string_view bytes);

// Refuses relative paths, network and device paths and any existing component
// (from the path up to its root) that is a link or junction. Missing
// components are allowed.
base::Error CheckPath(std::string_view path);

// The whole file, at most `limit` bytes. A missing file is the missing-file
// snapshot and no error.
base::Result<Snapshot> ReadLimit(std::string_view path, int64_t limit);
base::Result<Snapshot> Read(std::string_view path);

// Creates the folder and its missing parents and gives the folder (not the
// parents) the private, inheriting security descriptor; also when it existed.
base::Error PrivateDir(std::string_view path);

// Compare-then-swap write of `data`, which must be at most `limit` bytes.
base::Error WriteAtomicCompareLimit(std::string_view path, const Snapshot& expected, std::string_view data,
                                    int64_t limit);
base::Error WriteAtomicCompare(std::string_view path, const Snapshot& expected, std::string_view data);

// Writes a new owner-only file where none exists: the bytes are synced in a
// candidate that then takes the name in one step refusing an existing file
// (ErrChanged). For small records written once, such as journals.
base::Error CreateDurable(std::string_view path, std::string_view data, int64_t limit);

// Reads the current state (32 MiB) and writes against it.
base::Error WritePrivate(std::string_view path, std::string_view data);

// Writes a verified backup of `source` into `folder` (made private) and returns
// its path. `kind` is "config" or "catalog". A missing source gives a
// ".bak.absent" file holding kAbsentBackupContent.
base::Result<std::string> Backup(std::string_view folder, std::string_view kind, const Snapshot& source);

// Deletes the file only while it still is in the expected state (ErrChanged
// otherwise). A missing file expected missing is no error.
base::Error RemoveOwned(std::string_view path, const Snapshot& expected);

// Moves a file to a name that must be free; an existing file there is never
// replaced.
base::Error MoveNoReplace(std::string_view from, std::string_view to);

// Whether a file name has the ".veltrasquimore-<32 hex>.tmp" shape of a
// candidate or of a swap's backup name.
bool IsCandidateName(std::string_view name);

// Whether a file name has the ".veltrasquimore-<decimal>.tmp" shape of a
// hashed stream's candidate.
bool IsStreamCandidateName(std::string_view name);

// Removes our leftovers from one folder, without following any link: every
// regular file whose name `leftover` accepts goes in the state just read,
// except the candidate and backup of an interrupted swap into one of
// `targets` (names of this folder) while that target is missing, which
// FinishSwap needs. The failures of single files are returned; a folder that
// cannot be listed gives one failure, a missing one none.
std::vector<base::Error> SweepCandidates(std::string_view dir, const std::vector<std::string>& targets,
                                         const std::function<bool(std::string_view)>& leftover);

// Removes one leftover of ours by its exact path, in the state just read; a
// missing one is no error, and a link or a folder there is left alone.
base::Error RemoveLeftover(std::string_view path);

// Removes a folder of ours: its files each in the state just read, then its
// empty folders. A link, or anything but files and folders, stops it there.
base::Error RemoveTree(std::string_view dir);

// ---------- interrupted swaps ----------

// A compare-then-swap into an existing target moves the target away to a
// backup name of ours (SwapBackupName of the candidate's and the target's
// names), then moves the candidate in. A swap stopped between the two steps
// leaves no target, and the candidate and that backup beside it.
struct HalfSwap {
  std::string candidate;  // path of the candidate: the new bytes
  std::string backup;     // path of the old target
  std::string bytes;      // the candidate's content
  std::string old_bytes;  // the old target's content
};

// The backup name of the swap of `candidate_name` into `target_name`: the same
// ".veltrasquimore-<32 hex>.tmp" shape as a candidate.
std::string SwapBackupName(std::string_view candidate_name, std::string_view target_name);

// The half swaps into `target`: none while the target exists. Each is a
// candidate of ours (exact name shape, regular, owner-only) whose backup of
// the same shape lies beside it too.
base::Result<std::vector<HalfSwap>> FindHalfSwaps(std::string_view target, int64_t limit);

// Whether the half swap's candidate holds a state the caller expects.
using SwapCheck = std::function<bool(const HalfSwap&)>;

// Finishes the half swap into `target` before anything reads it: the one that
// `accept` takes is moved in without replacing (the target must still be
// missing), read back, and its backup is deleted. true when one was finished,
// false when there was none. Half swaps that `accept` refuses, or two that it
// takes, are left alone and reported: "E_SWAP: troca interrompida com conteúdo
// inesperado; arquivos mantidos:" and their names.
base::Result<bool> FinishSwap(std::string_view target, const SwapCheck& accept, int64_t limit = kDefaultLimit);

// True when the chain holds one of the Windows errors that mean a swap or a
// removal may succeed on a retry: 32, 33, 1175, 1224 or 5. Always false for
// errors of other systems.
bool ReplacementBusy(const base::Error& err);

// ---------- hashed streams ----------

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Copies `from` to its end into `to`.
base::Error Copy(Writer& to, Reader& from);

// Receives the file's stream; must read it to its end.
using Consumer = std::function<base::Error(Reader&)>;
// Writes the new content.
using Producer = std::function<base::Error(Writer&)>;

// Which file a path names and how it stands: a file keeps its identity
// through a rename, and any write moves its size or modification time.
struct FileState {
  uint64_t volume = 0;
  uint64_t index = 0;
  uint64_t size = 0;
  int64_t mtime = 0;  // system units; only compared
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The entry itself, links not followed; nullopt when it is missing or not a
// regular file.
base::Result<std::optional<FileState>> StateOf(std::string_view path);

// Reads the file through a SHA-256 (the context is checked before every read)
// and returns the hash of all its bytes. A file replaced or written while it
// is read gives ErrChanged. Without a consumer the bytes are discarded. With
// `state`, it receives the file's state as read (the same before and after).
base::Result<std::string> ReadStream(const base::Context& ctx, std::string_view path,
                                     const Consumer& consumer = nullptr, FileState* state = nullptr);

// A candidate written beside its target and left there for a later swap.
struct StagedFile {
  std::string path;  // ".veltrasquimore-<decimal>.tmp" beside the target
  std::string hash;  // of the bytes written
  FileState state;   // after the last write and the metadata
};

// Writes the producer's bytes into a new owner-only candidate beside
// `target`, synced and closed, with the target's modification time and
// access rights when `keep_metadata`. The folder is not synced: a caller that
// stages several files syncs each folder once. Removed on every failure.
base::Result<StagedFile> StageBeside(const base::Context& ctx, std::string_view target, const Producer& producer,
                                     bool keep_metadata);

// Swaps a staged candidate in over `target` and keeps the replaced file under
// `keep`, a free name beside it (no copy is made). Windows' busy errors come
// back as they are, for the caller's retries.
base::Error ReplaceKeeping(std::string_view candidate, std::string_view target, std::string_view keep);

// What a replacement keeps of the file it replaces.
struct StreamOptions {
  // The replaced file's modification time and access rights pass to the new
  // content (a conversation file whose age the client reads).
  bool keep_metadata = false;
  // The folder is synced after the swap, so the new name is on the disk.
  bool sync_folder = false;
};

// Writes the producer's bytes into a private candidate beside `target` and
// swaps it in when the target still hashes to `expected_current` (empty: the
// target must not exist) and the new bytes hash to `expected_new` (required
// when replacing an existing file). Returns the new content's hash.
base::Result<std::string> WriteStream(const base::Context& ctx, std::string_view target,
                                      std::string_view expected_current, std::string_view expected_new,
                                      const Producer& producer, const StreamOptions& options = {});

// Copies `source` into `target` by WriteStream; `expected_source` (required)
// is the expected hash of the source and of the new target.
base::Error CopyStream(const base::Context& ctx, std::string_view source, std::string_view target,
                       std::string_view expected_current, std::string_view expected_source,
                       const StreamOptions& options = {});

// Flushes a folder's entries to the disk (after renames in it).
base::Error SyncFolder(std::string_view path);

}  // namespace vq::safeio
