// Benchmark of the history migration (not a test): builds a large home, or
// runs one migration of it and prints the time and the report.
//
//   history_bench make HOME SCHEMA_DIR [COUNT]
//   history_bench migrate HOME TARGET
//   history_bench parts HOME SCRATCH      (where an install's time goes)
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "internal/base/path.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", msg ? msg : "?");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0be0c000-0000-4000-8000-%012d", i);
  return buf;
}

int make(const std::string& home, const std::string& schema, int count) {
  fs::create_directories(home);
  sqlite3 *state = nullptr, *hist = nullptr;
  sqlite3_open((home + "/state_5.sqlite").c_str(), &state);
  sqlite3_open((home + "/thread_history_1.sqlite").c_str(), &hist);
  if (!exec(state, "PRAGMA journal_mode=WAL;" + readAll(schema + "/state_5.schema.sql")) ||
      !exec(hist, "PRAGMA journal_mode=WAL;" + readAll(schema + "/thread_history_1.schema.sql") +
                      "ALTER TABLE thread_history_projection_state ADD COLUMN items_revision_byte_offset INTEGER;")) {
    return 1;
  }
  exec(state, "BEGIN");
  exec(hist, "BEGIN");
  std::mt19937 rng(7);
  std::string filler = "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"text\":\"" +
                       std::string(4000, 'x') + "\"}}\n";
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::string id = uuid(i);
    size_t size = 40960 + rng() % (800 * 1024);
    if (i % 100 == 50) size = (9u << 20) + rng() % (3u << 20);
    std::string body = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
                       "\",\"model_provider\":\"openai\",\"history_mode\":\"paginated\"}}\n";
    size_t turn = body.size();
    body += "{\"type\":\"event_msg\",\"payload\":{\"type\":\"thread_settings_applied\",\"thread_id\":\"" + id +
            "\",\"thread_settings\":{\"model\":\"gpt-5.5\",\"model_provider_id\":\"openai\"}}}\n";
    while (body.size() < size) body += filler;
    bool zst = i % 10 == 3;
    std::string dir = home + "/sessions/2026/12/" + std::to_string(1 + i % 28);
    fs::create_directories(dir);
    std::string path = dir + "/rollout-2026-12-01T00-00-00-" + id + ".jsonl";
    std::string stored = body;
    if (zst) {
      probe::StringWriter out;
      auto z = probe::ZstdWriter::Make(out);
      if (!z || (*z)->Write(body) || (*z)->Close()) return 1;
      stored = out.out;
    }
    std::ofstream(zst ? path + ".zst" : path, std::ios::binary).write(stored.data(), stored.size());
    total += stored.size();
    exec(state, "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,"
                "sandbox_policy,approval_mode,history_mode) VALUES('" + id + "','" + path +
                    "',1,1,'exec','openai','/w','t','{}','never','paginated')");
    exec(hist, "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,status,rollout_byte_offset,"
               "rollout_end_byte_offset) VALUES('" + id + "','t1',1,'completed'," + std::to_string(turn) + "," +
                   std::to_string(body.size()) + ")");
    exec(hist, "INSERT INTO thread_history_projection_state VALUES('" + id + "'," + std::to_string(body.size()) +
                   ",2,NULL)");
  }
  exec(state, "COMMIT");
  exec(hist, "COMMIT");
  sqlite3_close(state);
  sqlite3_close(hist);
  std::printf("made %d rollouts, %.1f MiB stored\n", count, total / 1048576.0);
  return 0;
}

int migrate(const std::string& home, const std::string& target) {
  probe::ThreadMigrationReport report;
  auto start = std::chrono::steady_clock::now();
  auto err = probe::migrateLocalHistories(base::Context::Background(), home, probe::historyJournalFolder(home), target,
                                          nullptr, {}, nullptr, report);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", secs);
  std::fprintf(stderr, "%s migrated=%lld files=%lld failed=%lld error=%s\n", target.c_str(),
               static_cast<long long>(report.Migrated), static_cast<long long>(report.PhysicalFiles),
               static_cast<long long>(report.Failed), err ? err.Text().c_str() : "none");
  return err ? 1 : 0;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The costs an install pays per changed file, each over every rollout once.
int parts(const std::string& home, const std::string& scratch) {
  auto ctx = base::Context::Background();
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(home + "/sessions")) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  auto t = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    if (!safeio::ReadStream(ctx, f)) return 1;
  }
  std::printf("hash every rollout (one read):   %.2f s\n", since(t));
  t = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    auto h = probe::firstHeader(f);
    if (!h) return 1;
    probe::historyNode n;
    n.path = f;
    n.header = *h;
    if (!probe::scanStreamed(ctx, n, "veltrasquimore", {}, nullptr)) return 1;
  }
  std::printf("decode, validate, rewrite, hash: %.2f s\n", since(t));
  fs::create_directories(scratch);
  t = std::chrono::steady_clock::now();
  int i = 0;
  for (const auto& f : files) {
    auto snap = safeio::ReadLimit(f, probe::kStagedLimit);
    if (!snap) return 1;
    if (safeio::WriteAtomicCompareLimit(scratch + "/" + std::to_string(i++), {}, snap->bytes, probe::kStagedLimit)) {
      return 1;
    }
  }
  std::printf("one synced, verified write each: %.2f s\n", since(t));
  fs::remove_all(scratch);
  auto db = probe::connectHistory(ctx, home);
  if (!db) return 1;
  t = std::chrono::steady_clock::now();
  for (size_t k = 0; k < files.size(); ++k) {
    auto tx = probe::ImmediateTransaction::Begin(**db);
    if (!tx) return 1;
    auto st = (*db)->Prepare("UPDATE main.threads SET title=title WHERE id=?");
    if (!st) return 1;
    st->Bind(1, uuid(static_cast<int>(k)));
    if (st->Run() || (*tx)->Commit()) return 1;
  }
  std::printf("one immediate transaction each:  %.2f s\n", since(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc >= 4) return make(argv[2], argv[3], argc > 4 ? std::stoi(argv[4]) : 2000);
  if (mode == "migrate" && argc == 4) return migrate(argv[2], argv[3]);
  if (mode == "parts" && argc == 4) return parts(argv[2], argv[3]);
  std::fprintf(stderr, "usage: history_bench make HOME SCHEMA_DIR [COUNT] | migrate HOME TARGET | parts HOME SCRATCH\n");
  return 2;
}
