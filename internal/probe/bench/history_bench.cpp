// Benchmark of the history migration (not a test): builds a large home of
// realistic rollouts, or runs one migration of it and prints what it cost.
//
//   history_bench make HOME TESTDATA_DIR [COUNT]
//   history_bench migrate HOME TARGET     (prints: wall CPU read-bytes written-bytes stored-bytes)
//   history_bench parts HOME SCRATCH      (where an install's time goes)
#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "internal/base/fspath.hpp"
#include "internal/base/path.hpp"
#include "internal/probe/history.hpp"
#include "internal/probe/history_driver.hpp"
#include "internal/probe/history_io.hpp"
#include "internal/probe/history_sqlite.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

// Binary mode keeps every byte as stored, so the line feeds that lines() cuts at and the byte
// offsets that make() records are not altered by text translation on Windows. A file that can't be
// opened yields an empty string; for the sample conversation, make() catches that through its line
// count.
std::string readAll(const std::string& p) {
  std::ifstream in(base::FsPath(p), std::ios::binary);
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

// The number fills the last group, so 42 gives 0be0c000-0000-4000-8000-000000000042. make() and
// parts() both derive ids here; parts() finds the thread rows again only as long as the two agree.
std::string uuid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0be0c000-0000-4000-8000-%012d", i);
  return buf;
}

// The sample conversation's lines, cut at their line feeds.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    // A last line without a line feed ends at the last byte, so the pieces joined together always
    // equal the input.
    if (lf == std::string::npos) lf = text.size() - 1;
    out.push_back(text.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, since an empty string matches at every position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Printable text of about `n` bytes that compresses like prose, not like filler.
std::string prose(std::mt19937& rng, size_t n) {
  static const char* words[] = {"o", "projeto", "calc", "teste", "função", "retorna", "valor", "erro", "arquivo",
                                "linha", "def", "return", "import", "class", "self", "with", "open", "json", "the",
                                "model", "answer", "because", "explain", "alpha", "module", "path", "for", "in"};
  std::string out;
  // Whole words are added until the length is reached, so the result can pass `n` by part of a
  // word and its separator.
  while (out.size() < n) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += (rng() % 9 == 0) ? ". " : " ";
  }
  return out;
}

// Rollouts in the client's shapes: the sample's header, then its two turns
// over and over (settings event, messages, tool items, token counts), each
// turn with its own ids, ordinals and text of varying length; the index holds
// every turn's offsets and ordinals as the client writes them.
int make(const std::string& home, const std::string& testdata, int count) {
  fs::create_directories(base::FsPath(home));
  sqlite3 *state = nullptr, *hist = nullptr;
  sqlite3_open((home + "/state_5.sqlite").c_str(), &state);
  sqlite3_open((home + "/thread_history_1.sqlite").c_str(), &hist);
  // Both databases get their tables from the schema files before any row goes in, so HOME must not
  // already hold these tables unless the schemas allow for it.
  if (!exec(state, "PRAGMA journal_mode=WAL;" + readAll(testdata + "/state_5.schema.sql")) ||
      !exec(hist, "PRAGMA journal_mode=WAL;" + readAll(testdata + "/thread_history_1.schema.sql"))) {
    return 1;
  }
  const std::string sample_id = "01a29ab7-d261-7a71-858f-d16cb437ae10";
  const std::vector<std::string> sample = lines(readAll(testdata + "/rollout-two-turns.jsonl"));
  // The slices below rely on this count: 1 header line, 13 lines of the first turn and 9 of the
  // second.
  if (sample.size() != 23) return 1;
  // Line 1 is the header; lines 2-14 the first turn, 15-23 the second.
  const std::vector<std::vector<std::string>> turns = {{sample.begin() + 1, sample.begin() + 14},
                                                       {sample.begin() + 14, sample.end()}};
  const std::vector<std::string> turn_ids = {"01a29ab7-d27e-75d3-812a-75ad1c46b07a",
                                             "01a29ab7-d85d-7151-a015-4c511a845a2f"};
  // One transaction per database spans all rollouts, so the thousands of inserts don't each pay
  // for a commit of their own.
  exec(state, "BEGIN");
  exec(hist, "BEGIN");
  // The fixed seed makes repeated runs of the same build draw the same sizes and text, which keeps
  // their measurements comparable.
  std::mt19937 rng(7);
  uint64_t total = 0, decoded = 0;
  for (int i = 0; i < count; ++i) {
    std::string id = uuid(i);
    // Most rollouts aim for 40 KiB to just under 840 KiB. One in a hundred (i = 50, 150, ...) aims
    // for 9 MiB to just under 12 MiB instead, so the default 2000 rollouts include 20 large ones.
    size_t size = 40960 + rng() % (800 * 1024);
    if (i % 100 == 50) size = (9u << 20) + rng() % (3u << 20);
    std::string body = replaceAll(sample[0], sample_id, id);
    int64_t ordinal = 1;
    std::string turn_rows;
    // Turns are added whole until the target is reached, so the body may end past `size` by part
    // of a turn. Even `t` uses the first sample turn, odd `t` the second.
    for (int t = 0; body.size() < size; ++t) {
      const auto& shape = turns[t % 2];
      char turn_id[40];
      // The turn number goes into the second group and the rollout number into the last, so turns
      // of different rollouts never share an id. The result is 36 characters long, like the
      // sample's ids, and fits the buffer with its terminator.
      std::snprintf(turn_id, sizeof turn_id, "0be0c000-%04x-4000-8000-%012d", t & 0xffff, i);
      const int64_t start = static_cast<int64_t>(body.size()), first = ordinal;
      for (const auto& line : shape) {
        std::string l = replaceAll(replaceAll(line, sample_id, id), turn_ids[t % 2], turn_id);
        // The sample's own ordinal is worked out from the line's place in its turn: the first turn
        // starts at 1, the second at 14. Turns 0 and 1 therefore keep ordinals 1-13 and 14-22, and
        // turn 2 starts by turning "ordinal":1 into "ordinal":23. The trailing comma in the
        // pattern stops 1 from matching the start of 13.
        l = replaceAll(l, "\"ordinal\":" + std::to_string(&line - &shape[0] + (t % 2 ? 14 : 1)) + ",",
                       "\"ordinal\":" + std::to_string(ordinal) + ",");
        // The cut strings get text of their own, a few hundred bytes to tens of KiB.
        for (size_t at = l.find("...[cut]"); at != std::string::npos; at = l.find("...[cut]", at)) {
          // Three times in four the length is 200 to 2199 bytes, otherwise 200 to 30199, so a few
          // strings are much longer than the rest.
          std::string text = prose(rng, 200 + rng() % (rng() % 4 ? 2000 : 30000));
          l.replace(at, 8, text);
          at += text.size();
        }
        body += l;
        ordinal++;
      }
      if (!turn_rows.empty()) turn_rows += ",";
      // The end ordinal is the turn's last line, but the end offset is one past its last byte, so
      // it equals the next turn's start offset.
      turn_rows += "('" + id + "','" + turn_id + "'," + std::to_string(first) + "," + std::to_string(ordinal - 1) +
                   ",'completed'," + std::to_string(start) + "," + std::to_string(body.size()) + ")";
    }
    // One rollout in ten is stored compressed. Its thread row still names the path without .zst,
    // and its offsets count decoded bytes, because both come from `path` and `body` and not from
    // `stored`.
    bool zst = i % 10 == 3;
    std::string dir = home + "/sessions/2026/12/" + std::to_string(1 + i % 28);
    fs::create_directories(base::FsPath(dir));
    std::string path = dir + "/rollout-2026-12-01T00-00-00-" + id + ".jsonl";
    std::string stored = body;
    if (zst) {
      probe::StringWriter out;
      auto z = probe::ZstdWriter::Make(out);
      // The compressed bytes are taken only after Close has succeeded, so that what the writer
      // holds back until the end is included.
      if (!z || (*z)->Write(body) || (*z)->Close()) return 1;
      stored = out.out;
    }
    std::ofstream(base::FsPath(zst ? path + ".zst" : path), std::ios::binary).write(stored.data(), stored.size());
    total += stored.size();
    decoded += body.size();
    exec(state, "INSERT INTO threads(id,rollout_path,created_at,updated_at,source,model_provider,cwd,title,"
                "sandbox_policy,approval_mode,history_mode) VALUES('" + id + "','" + path +
                    "',1,1,'exec','openai','/w','t','{}','never','paginated')");
    exec(hist, "INSERT INTO thread_turns(thread_id,turn_id,rollout_ordinal,rollout_end_ordinal,status,"
               "rollout_byte_offset,rollout_end_byte_offset) VALUES" + turn_rows);
    // After the loop `ordinal` is the next unused one, 23 for a rollout of two turns, and the size
    // is that of the decoded body.
    exec(hist, "INSERT INTO thread_history_projection_state VALUES('" + id + "'," + std::to_string(body.size()) +
                   "," + std::to_string(ordinal) + ")");
  }
  exec(state, "COMMIT");
  exec(hist, "COMMIT");
  sqlite3_close(state);
  sqlite3_close(hist);
  std::printf("made %d rollouts, %.1f MiB stored (%.1f MiB decoded)\n", count, total / 1048576.0,
              decoded / 1048576.0);
  return 0;
}

// CPU seconds (user + system) of this process so far.
double cpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  // A FILETIME counts 100 ns ticks in two 32-bit halves, hence the shift and the division by 1e7.
  auto secs = [](FILETIME f) { return ((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7; };
  return secs(kernel) + secs(user);
#else
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
#endif
}

// Bytes this process has read and written through the system so far.
std::pair<uint64_t, uint64_t> ioBytes() {
#ifdef _WIN32
  IO_COUNTERS io{};
  GetProcessIoCounters(GetCurrentProcess(), &io);
  return {io.ReadTransferCount, io.WriteTransferCount};
#else
  std::ifstream in(base::FsPath("/proc/self/io"));
  std::string key;
  uint64_t value = 0, r = 0, w = 0;
  // On Linux, rchar and wchar count the bytes passed through read and write calls, including those
  // served from the page cache. Where this file doesn't exist the loop never runs and both counts
  // stay 0.
  while (in >> key >> value) {
    if (key == "rchar:") r = value;
    if (key == "wchar:") w = value;
  }
  return {r, w};
#endif
}

uint64_t storedBytes(const std::string& home) {
  uint64_t total = 0;
  for (const char* top : {"/sessions", "/archived_sessions"}) {
    std::error_code ec;
    // A missing folder sets `ec` and adds nothing, so a home without archived sessions still gets
    // its total. Compressed rollouts count at their size on disk.
    for (auto it = fs::recursive_directory_iterator(base::FsPath(home + top), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file()) total += it->file_size();
    }
  }
  return total;
}

// The stored size is taken before the first counter readings, so that walk over the home isn't
// charged to the migration. The figures go to stdout for a script to read, the summary to stderr;
// both are printed even when the migration returns an error.
int migrate(const std::string& home, const std::string& target) {
  probe::ThreadMigrationReport report;
  const uint64_t stored = storedBytes(home);
  const auto [read0, written0] = ioBytes();
  const double cpu0 = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto err = probe::migrateLocalHistories(base::Context::Background(), home, probe::historyJournalFolder(home), target,
                                          nullptr, {}, nullptr, report);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  const auto [read1, written1] = ioBytes();
  std::printf("%.3f %.3f %llu %llu %llu\n", secs, cpu, static_cast<unsigned long long>(read1 - read0),
              static_cast<unsigned long long>(written1 - written0), static_cast<unsigned long long>(stored));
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
  for (auto& e : fs::recursive_directory_iterator(base::FsPath(home + "/sessions"))) {
    if (e.is_regular_file()) {
      files.push_back(base::Utf8Path(e.path()));
    }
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
  fs::create_directories(base::FsPath(scratch));
  t = std::chrono::steady_clock::now();
  int i = 0;
  for (const auto& f : files) {
    // Reading the rollout falls inside the timed loop, so this figure includes one read as well as
    // the write.
    auto snap = safeio::ReadLimit(f, probe::kStagedLimit);
    if (!snap) return 1;
    if (safeio::WriteAtomicCompareLimit(scratch + "/" + std::to_string(i++), {}, snap->bytes, probe::kStagedLimit)) {
      return 1;
    }
  }
  std::printf("one synced, verified write each: %.2f s\n", since(t));
  // SCRATCH is deleted with everything in it, so it must be a folder that holds nothing else.
  fs::remove_all(base::FsPath(scratch));
  auto db = probe::connectHistory(ctx, home);
  if (!db) return 1;
  t = std::chrono::steady_clock::now();
  for (size_t k = 0; k < files.size(); ++k) {
    auto tx = probe::ImmediateTransaction::Begin(**db);
    if (!tx) return 1;
    // Setting the title to itself makes SQLite write the row without changing its content.
    auto st = (*db)->Prepare("UPDATE main.threads SET title=title WHERE id=?");
    if (!st) return 1;
    // The ids are rebuilt from the counter, not read from the files, so rows match only in a home
    // built by make(). In another home the transactions would update nothing.
    st->Bind(1, uuid(static_cast<int>(k)));
    if (st->Run() || (*tx)->Commit()) return 1;
  }
  std::printf("one immediate transaction each:  %.2f s\n", since(t));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // COUNT defaults to 2000. A wrong mode or argument count exits with 2, while a run that fails
  // exits with 1.
  if (mode == "make" && argc >= 4) return make(argv[2], argv[3], argc > 4 ? std::stoi(argv[4]) : 2000);
  if (mode == "migrate" && argc == 4) return migrate(argv[2], argv[3]);
  if (mode == "parts" && argc == 4) return parts(argv[2], argv[3]);
  std::fprintf(stderr, "usage: history_bench make HOME TESTDATA_DIR [COUNT] | migrate HOME TARGET | parts HOME SCRATCH\n");
  return 2;
}
