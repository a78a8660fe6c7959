// Conversation history migration: moves the local Codex chats of one home
// between the provider ids "openai" and "veltrasquimore". Rollout files are
// edited byte-exactly (only replaced member values change), the two SQLite
// index databases move their stored offsets with the edits, and every change
// goes through a family journal whose steps accept both the state before and
// the state after, so that an interrupted run is finished by the next one.
//
// The package's history_* files share this header; the tests use it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/safeio/safeio.hpp"

namespace vq::probe {

// ---------- codes ----------

inline constexpr std::string_view kMigrationPrefix = "E_THREAD_MIGRATION_";
inline constexpr std::string_view kNativeCode = "E_THREAD_MIGRATION_NATIVE";
inline constexpr std::string_view kFileBusyMessage =
    "E_THREAD_MIGRATION_FILE_BUSY: o Windows ainda mantém o arquivo da conversa ocupado";
inline constexpr std::string_view kSpaceFormat =
    "E_THREAD_MIGRATION_SPACE: espaço insuficiente para preparar o histórico; libere pelo menos %llu MB e execute "
    "novamente";
inline constexpr std::string_view kProjectionMissingText =
    "O índice do histórico paginado não está disponível; não é um perfil vazio nem um histórico legado reconhecido";
inline constexpr std::string_view kIndexInvalidText = "índice inválido";
inline constexpr std::string_view kTableNameText = "Nome de tabela do índice não reconhecido";
inline constexpr std::string_view kShapeFormat =
    "formato de índice não reconhecido; posições ausentes: %d; posições novas: %d. Nenhum histórico foi alterado "
    "nesta verificação";
inline constexpr std::string_view kIntegrityText =
    "a verificação interna do SQLite encontrou inconsistência; histórico preservado";
inline constexpr std::string_view kIndexChangedFormat = "índice mudou: %d antes, %d depois";
inline constexpr std::string_view kRowsChangedText = "as conversas ou seu arquivamento mudaram durante a conferência";
inline constexpr std::string_view kUnexplainedFormat = "%d conversas fora do provedor sem falha registrada";
inline constexpr std::string_view kUntitledPrefix = "Chat sem título (";

inline constexpr std::string_view kInstallProvider = "veltrasquimore";
inline constexpr std::string_view kRestoreProvider = "openai";

// A plain error whose whole text is "E_THREAD_MIGRATION_" + suffix.
base::Error migrationError(std::string_view suffix);
// With a cause: wrapped under "E_THREAD_MIGRATION_" + suffix and the operation
// "history-migration.family"; without one, the bare code.
base::Error familyError(std::string_view suffix, const base::Error& cause = {});
// The first E_ code of the error's text when it is a migration code, else
// E_THREAD_MIGRATION_NATIVE; "" for no error.
std::string migrationCode(const base::Error& err);

// ---------- patterns (compiled once) ----------

bool matchHistoryName(std::string_view s);   // ^[A-Za-z0-9._-]{1,100}$
bool matchHistoryID(std::string_view s);     // a UUID of either letter case
bool matchBackupDir(std::string_view s);     // ^backup-[0-9]+$
// The UUID captured from a rollout file name, "" without a match.
std::string rolloutFileID(std::string_view name);

// ---------- JSON scanning without a tree ----------

// True when `s` is one JSON value with only white space around it. Any
// nesting; memory is one bit per open container.
bool validJson(std::string_view s);

// ---------- rollout codec ----------

struct histBase {
  std::string thread_id;
  int64_t end_byte_offset = 0;
};

struct histHeader {
  std::string id;
  std::string rollout_id;
  std::string provider;
  std::string history_mode;
  std::optional<histBase> base;
};

struct histEdit {
  int64_t start = 0;
  int64_t end = 0;
  int64_t delta = 0;
  friend bool operator==(const histEdit&, const histEdit&) = default;
};

// What the chat model reconciliation wrote into a chat and what stood there.
struct restoredModel {
  std::string written;
  std::string before;
};

struct historySelection {
  std::string fallback;
  std::set<std::string> allowed;
  // Moving back: the chats whose model goes back, by chat id.
  std::map<std::string, restoredModel> restore;
};

struct Span {
  int64_t start = 0;
  int64_t end = 0;
};

// Byte range of member `key`'s value in one JSON object.
base::Result<Span> member(std::string_view object, std::string_view key);
// Byte range of the value at a path of member names.
base::Result<Span> nestedSpan(std::string_view record, const std::vector<std::string_view>& keys);
base::Result<histHeader> decodeHeader(std::string_view record);
base::Result<histHeader> firstHeader(std::string_view path);

struct Rewrite {
  std::string bytes;
  std::vector<histEdit> edits;
};

base::Result<Rewrite> rewriteHistory(std::string_view record, std::string_view id, std::string_view from,
                                     std::string_view to);

struct historyThread;
struct historyNode;
base::Result<Rewrite> rewriteAppliedSettings(std::string_view record, const historyNode& node,
                                             std::string_view target);

base::Result<int64_t> shiftOffset(int64_t offset, int64_t size, const std::vector<histEdit>& edits);

// ---------- index databases ----------

struct historyThread {
  std::string id;
  std::string path;
  std::string provider;
  std::string mode;
  bool archived = false;
  friend bool operator==(const historyThread&, const historyThread&) = default;
};

// One rollout file of the inventory.
struct historyNode {
  std::string path;      // absolute and clean; checked by checkHistoryFile
  std::string physical;  // physical id (UUID)
  histHeader header;
  std::shared_ptr<const historySelection> selection;
  std::vector<historyThread> threads;  // rows whose history this file holds
  std::vector<historyNode*> neighbors;  // parent and children, in link order
  historyNode* parent = nullptr;
  base::Error problem;
};

struct pointerRow {
  std::string key;
  std::optional<int64_t> a;
  std::optional<int64_t> b;
  friend bool operator==(const pointerRow&, const pointerRow&) = default;
};

struct positions {
  std::vector<pointerRow> turns;
  std::vector<pointerRow> cursor;
  friend bool operator==(const positions&, const positions&) = default;
};

struct historyStorageState {
  bool state_present = false;
  bool history_present = false;
  int64_t threads = 0;
  int64_t legacy_threads = 0;
  bool legacy_only = false;
  std::string code;
};

class Database;  // history_sqlite.hpp

std::string historyURI(std::string_view path);
base::Result<std::unique_ptr<Database>> historyReadOnlyDB(std::string_view path);
base::Error checkHistoryGenerations(std::string_view home);
// Read-only; `err` receives the failure, whose code is also in the state.
historyStorageState HistoryStorageCompatibility(const base::Context& ctx, std::string_view home, base::Error& err);
base::Error inspectProjection(const base::Context& ctx, Database& db, std::string_view schema);
bool knownHistoryOffsets(const std::set<std::string>& columns);
base::Error checkHistoryThreadColumns(const base::Context& ctx, Database& db);
base::Result<std::unique_ptr<Database>> connectHistory(const base::Context& ctx, std::string_view home);
base::Result<bool> emptyLocalHistoryStore(const base::Context& ctx, std::string_view home);
base::Result<std::vector<historyThread>> allHistThreads(const base::Context& ctx, Database& db);
base::Result<positions> getPositions(const base::Context& ctx, Database& db, std::string_view physical);
base::Result<positions> translate(const positions& before, int64_t size, const std::vector<histEdit>& edits);
// The ordinals of the same rows: turns {turn_id, rollout_ordinal,
// rollout_end_ordinal}, cursor {thread_id, next_rollout_ordinal, NULL}.
base::Result<positions> getOrdinals(const base::Context& ctx, Database& db, std::string_view physical);
// The offsets of a file whose header had already moved, as the file is: an
// offset at no line boundary was left behind by an edit that the index never
// took (a run stopped between the file and the index, then the client wrote
// on), and goes to the line its ordinal names: a turn's start to the start of
// its first line, its end to the end of its last one, the cursor to the start
// of its next line. An offset without a usable ordinal stays as it is.
// `line_ends` holds the end of every line, in order.
positions realignPositions(const positions& current, const positions& ordinals, const std::vector<int64_t>& line_ends);
base::Error writePositions(const base::Context& ctx, Database& db, std::string_view physical,
                           const positions& before, const positions& after);
base::Result<std::string> actualRollout(std::string_view home, const historyThread& row);

// One `threads` row by id; nullopt when there is none.
base::Result<std::optional<historyThread>> readThread(Database& db, std::string_view id);

// Paths and files of the home.
std::string homeFile(std::string_view home, std::string_view name);
// The folder where the client keeps its databases: `sqlite_home` of the
// home's config.toml (a relative one from the home), else CODEX_SQLITE_HOME
// (a relative one from the current folder), else the home itself.
std::string historyDatabaseHome(std::string_view home);
// A database file of the client: `name` in historyDatabaseHome.
std::string historyDatabase(std::string_view home, std::string_view name);
// A conversation file that the migration may read or write: its own path
// lies inside the home and no part of it, up to the root, is a link or a
// junction (links are never followed, so the path is where the bytes are).
// Otherwise E_THREAD_MIGRATION_PATH with the reason.
base::Error checkHistoryFile(std::string_view home, std::string_view path);
// Free bytes for the calling user on the volume of `path`.
base::Result<uint64_t> historyFree(std::string_view path);

// ---------- journals ----------

// Offsets and edits of one planned file, by physical id.
struct historyMapping {
  int64_t size = 0;
  std::vector<histEdit> edits;
};
using historyMappings = std::map<std::string, historyMapping>;

struct familyFile {
  std::string path;
  std::string physical;
  std::string logical;
  std::string old_hash;
  std::string new_hash;
  int64_t number = 0;
  positions old_pos;
  positions new_pos;
  // Journals of version 2 only. The rewritten file waits beside the rollout
  // under this name (when the hashes differ) until the commit renames it in,
  // and the replaced file stays under keepName until the family is done.
  std::string candidate;
  std::string provider;  // the header's provider after the move
};

struct familyThread {
  historyThread before;
  historyThread after;
};

struct familyReceipt {
  std::string rel;  // origins/<id>.json or physical-origins/<id>.json, native separators
  safeio::Snapshot before;
  safeio::Snapshot after;  // exists false: the file is removed
};

// Version 1 staged whole copies in a backup folder ("Dir"); version 2 stages
// beside the rollouts and has no folder. Both are replayed.
inline constexpr int64_t kStagedFamily = 1;
inline constexpr int64_t kBesideFamily = 2;

struct familyIntent {
  int64_t version = kBesideFamily;
  std::string dir;
  std::string target;
  std::vector<familyFile> files;
  std::vector<familyThread> threads;
  std::vector<familyReceipt> receipts;
  bool Empty() const { return files.empty() && threads.empty(); }
};

std::string familyJson(const familyIntent& intent);
// Any malformed document gives E_THREAD_MIGRATION_INVALID_JOURNAL.
base::Result<familyIntent> decodeFamily(std::string_view json);

// One origin file: what a chat (origins) or a rollout file (physical-origins)
// was on before the first install.
struct originalProvider {
  std::string id;
  std::string provider;
  std::string header;
  bool valid(std::string_view expected) const;
  std::string uninstallIndex() const;
};
std::string originJson(const originalProvider& o);
std::optional<originalProvider> decodeOrigin(std::string_view json);

// The older single-chat journal, pending.json; finished, never written.
struct historyIntent {
  std::string id, from, to, dir, rel, old_hash, new_hash, header_from, header_to;
  std::optional<originalProvider> prior_origin;
  positions old_pos;
  positions new_pos;
  bool remove = false;
};
base::Result<historyIntent> decodeHistoryIntent(std::string_view json);

// ---------- the migration job ----------

inline constexpr int64_t kJournalLimit = 33554432;    // 32 MiB
inline constexpr int64_t kStagedLimit = 536870912;    // 512 MiB
inline constexpr int64_t kMemoryLimit = 8388608;      // 8 MiB
// A batch of families shares one journal and one commit.
inline constexpr size_t kBatchUnits = 64;
inline constexpr int64_t kBatchStaged = 67108864;    // 64 MiB of rewritten chats
inline constexpr int64_t kBatchJournal = 4194304;    // 4 MiB
inline constexpr int64_t kRecordLimit = 536870912;    // 512 MiB
inline constexpr uint64_t kSpaceReserve = 16777216;   // 16 MiB
inline constexpr std::chrono::milliseconds kRetryBudget{10000};

struct historyRetryBudget {
  std::chrono::milliseconds spent{0};
};

using StopCheck = std::function<base::Error()>;
// A named point of the run; a test hook may stop the run there.
using FaultHook = std::function<base::Error(std::string_view point)>;
using WaitFunc = std::function<base::Error(const base::Context&, std::chrono::milliseconds)>;
using FreeFunc = std::function<base::Result<uint64_t>(std::string_view)>;

// Waits for `d` or until the context ends (then its error).
base::Error waitHistoryRetry(const base::Context& ctx, std::chrono::milliseconds d);

struct StageResult {
  std::string old_hash;
  std::string new_hash;
  int64_t size = 0;
  std::vector<histEdit> edits;
  std::string candidate;  // beside the rollout; empty when nothing changes
  safeio::FileState state;  // of the candidate, else of the rollout as read
};

// What a run proved of a rollout on its target: a later run that finds it in
// the same state (size and modification time) does not read it again.
struct doneFile {
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
  int64_t decoded = 0;  // the content's length, the limit of a child's base offset
  std::string hash;
};
inline constexpr std::string_view kDoneLedger = "done.json";
std::string doneJson(std::string_view target, std::string_view selection, const std::map<std::string, doneFile>& files);
// Files by historyPathKey; empty when malformed or of another target or selection.
std::map<std::string, doneFile> decodeDone(std::string_view json, std::string_view target, std::string_view selection);
// The catalog choice as a short key: a ledger is only good for the same one.
std::string selectionKey(const historySelection* selection);

struct receiptRead {
  bool exists = false;
  std::string bytes;
  originalProvider origin;
};

class historyJob {
 public:
  historyJob(base::Context ctx, std::string home, std::string journal, Database* db, StopCheck stop)
      : ctx(std::move(ctx)), home(std::move(home)), journal(std::move(journal)), db(db), stop(std::move(stop)) {}

  base::Context ctx;
  std::string home;
  std::string journal;
  Database* db;
  StopCheck stop;
  historyRetryBudget budget;
  FaultHook fault;                   // none outside tests
  WaitFunc wait = waitHistoryRetry;  // tests count the pauses instead
  FreeFunc free_space = historyFree;
  // The commit of a batch of families: a busy file gets no pauses and what
  // the commit swapped goes back, so the batch can go again one family at a
  // time and a busy file fails only its own family.
  bool batch = false;

  base::Error ready() const;
  // The named point of the fault hook (nothing without one).
  base::Error point(std::string_view name) const;

  // Rewrites one rollout beside itself: one pass that reads, rewrites and
  // writes when the header moves (`certain`), else a pass that only reads
  // and a second one when it found edits. Nothing is written for a file
  // without edits. The hashes are taken in the passes themselves.
  base::Result<StageResult> stageBeside(const historyNode& node, std::string_view target,
                                        const historyMappings& mappings, bool certain,
                                        std::vector<int64_t>* line_ends = nullptr);

  // What this run has read or written itself, by file: a file found in the
  // same state again is not read again.
  struct proof {
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string hash;
  };
  // By path key and file identity: a number the system gives again to
  // another file never passes for a proof under another name.
  std::map<std::tuple<std::string, uint64_t, uint64_t>, proof> proven;
  void prove(std::string_view path, const safeio::FileState& st, const std::string& hash);
  // The file's hash: proven, else read (and proven). A missing file is an error.
  base::Result<std::string> hashFile(std::string_view path);

  // The ledger of files proven on the target (done.json of the journal folder).
  std::map<std::string, doneFile> done_before;  // read at the start, by path key
  std::map<std::string, doneFile> done_now;     // proven in this run
  std::map<std::string, doneFile> done_planned; // of the family being planned
  void loadDone(std::string_view target, const historySelection* selection);
  void saveDone(std::string_view target, const historySelection* selection);
  base::Result<familyIntent> planFamily(const std::vector<historyNode*>& nodes, const historyThread* index_only,
                                        std::string_view target);
  base::Result<receiptRead> receipt(std::string_view chat_id);

  base::Error commitFamily(bool exists, std::string_view bytes, const familyIntent& intent);
  bool retireUnstartedFamily(bool exists, std::string_view bytes, const base::Error& failure,
                             const familyIntent& intent);
  base::Error replaceHistory(std::string_view candidate, const familyFile& file);
  base::Error commit(bool exists, std::string_view bytes, const historyIntent& intent);
  base::Error mark(const historyIntent& intent);

  // A replay whose rollout the user went on writing (or removed) after the
  // interruption: files whose index never moved go back to their original,
  // receipts already true for their chat or file are applied, and the journal
  // goes. False when that is not the case or a step fails.
  bool abandonChangedFamily(bool exists, std::string_view bytes, const familyIntent& intent);
  // Removes a backup folder made by a plan that no pending journal names.
  void dropPlanFolder(std::string_view dir);
  // Removes what a plan staged that no journal will use: its backup folder
  // (version 1) or its candidates and kept files beside the rollouts.
  void discardStaged(const familyIntent& intent);
  // Removes what stopped runs of the migration left behind (called with no
  // journal pending); `rows` name the rollouts whose interrupted swaps stay.
  void sweepLeftovers(const std::vector<historyThread>& rows);
  // pending-family.json: created only where none exists, removed only while
  // it still holds these bytes. The one place the family journal is kept.
  base::Error writeJournal(const familyIntent& intent, std::string_view bytes);
  base::Error removeJournal(bool exists, std::string_view bytes);
  std::string backupFile(const familyIntent& intent, int64_t number, std::string_view kind) const;

 private:
  // Steps both journal versions share: inside the transaction, the file's
  // offsets and the rows go to their planned state and the receipts are
  // checked; after COMMIT, everything is verified and the receipts applied.
  base::Error movePositions(const familyFile& f);
  base::Error moveRows(const familyIntent& intent);
  base::Error applyReceipt(const familyReceipt& r);
  base::Error verifyAndApplyReceipts(const familyIntent& intent);
  // `inside` in one immediate transaction, rolled back on every failure;
  // after COMMIT the verification and the receipts.
  base::Error transact(const familyIntent& intent, const std::function<base::Error()>& inside);
  // The attempt again after each pause while Windows keeps the file busy,
  // within the run's budget (a batch: once); then E_THREAD_MIGRATION_FILE_BUSY.
  base::Error retryBusy(const std::function<base::Error()>& attempt);
  base::Error commitBeside(bool exists, std::string_view bytes, const familyIntent& intent);
  base::Error replaceBeside(const familyFile& file);
  base::Error unswap(const std::vector<const familyFile*>& swapped);
  // The file holds its planned old or new bytes under its chat's header;
  // true when it holds the new ones.
  base::Result<bool> atPlannedBytes(const familyFile& f);
};

// Where a version-2 commit keeps the replaced rollout: beside it, under the
// swap's backup name of the candidate.
std::string keepName(const familyFile& file);

// ---------- streamed rewrite, staging and free space ----------

struct TransformResult {
  int64_t size = 0;
  std::vector<histEdit> edits;
};

// `buffer` 0 means the 128 KiB default.
// With `line_ends`, the end offset of every input line is appended to it.
base::Result<TransformResult> transformHistory(const base::Context& ctx, safeio::Reader& in, safeio::Writer& out,
                                               const historyNode& node, std::string_view target,
                                               const historyMappings& mappings, size_t buffer = 0,
                                               std::vector<int64_t>* line_ends = nullptr);
base::Error withDecodedHistory(safeio::Reader& in, bool compressed, const std::function<base::Error(safeio::Reader&)>& f);

struct ScanResult {
  std::string stored_hash;
  std::string new_hash;
  int64_t size = 0;
  std::vector<histEdit> edits;
};
// With `state`, the rollout's state as read; `hash_output` false leaves
// new_hash empty (the writer hashes what it stores).
base::Result<ScanResult> scanStreamed(const base::Context& ctx, const historyNode& node, std::string_view target,
                                      const historyMappings& mappings, safeio::Writer* out,
                                      std::vector<int64_t>* line_ends = nullptr, safeio::FileState* state = nullptr,
                                      bool hash_output = true);

base::Error spaceForHistory(std::string_view path, uint64_t needed, const FreeFunc& free_space);
base::Error checkHistoryCommitSpace(std::string_view journal, const familyIntent& intent,
                                    const FreeFunc& free_space = historyFree);
void releaseStagedCandidates(const base::Context& ctx, std::string_view journal, const familyIntent& intent);

// A family's backup folder holds this file from its creation until its
// journal is finished: a folder with it that no journal names is a plan that
// never committed.
inline constexpr std::string_view kUncommittedMarker = "uncommitted";

// "%06d-original" / "%06d-candidate" of file number n.
std::string stagedName(int64_t n, std::string_view kind);

// ---------- inventory and planning ----------

std::string physicalID(std::string_view path, std::string_view header_id, std::string_view rollout_id);
std::string historyPathKey(std::string_view path);
base::Result<Rewrite> rewriteFamilyHeader(std::string_view line, const historyNode& node,
                                          std::string_view new_provider, const historyMappings& mappings);

struct historyInventory {
  std::vector<std::unique_ptr<historyNode>> nodes;  // sorted by path
  std::vector<historyThread> index_only;
  std::map<std::string, base::Error> problems;
};
historyInventory inventoryHistories(std::string_view home, const std::vector<historyThread>& rows);

}  // namespace vq::probe
