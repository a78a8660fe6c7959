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

struct historySelection {
  std::string fallback;
  std::set<std::string> allowed;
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
  std::string path;      // absolute, links resolved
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
base::Error writePositions(const base::Context& ctx, Database& db, std::string_view physical,
                           const positions& before, const positions& after);
base::Result<std::string> actualRollout(std::string_view home, const historyThread& row);

// One `threads` row by id; nullopt when there is none.
base::Result<std::optional<historyThread>> readThread(Database& db, std::string_view id);

// Paths and files of the home.
std::string homeFile(std::string_view home, std::string_view name);
// The path with symbolic links resolved; the path itself when that fails.
std::string resolveLinks(std::string_view path);
// Free bytes for the calling user on the volume of `path`.
base::Result<uint64_t> historyFree(std::string_view path);

}  // namespace vq::probe
