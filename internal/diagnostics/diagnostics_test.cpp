/*
 * Runs the report client against a local HTTP server and the recorder against a temporary folder,
 * so that requests, receipts and files are real while the clock and the retry pauses are under the
 * test's control. The Send tests call the client directly and look at the returned delivery. The
 * Recorder tests go through Snapshot and Finish, then compare what the server received with what
 * is left under "pending/". Servers, folders and pause logs are declared before the recorder that
 * uses them, so they outlive its sender thread. The last tests cover capping and the JSON form
 * without any I/O.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/crypto.hpp"
#include "internal/base/json.hpp"
#include "internal/diagnostics/diagnostics.hpp"
#include "internal/testkit/httpserver.hpp"
#include "internal/testkit/tempdir.hpp"

namespace vq::diagnostics {
namespace {

using std::chrono::milliseconds;

// A receipt endpoint whose answer the test chooses per request.
struct Endpoint {
  enum Mode { kGood, kNotAccepted, kOtherSeq, kUpperDigest, kPadded8192, kPadded8193, k503, k302 };
  std::atomic<int> mode{kGood};
  // Guards bodies and userAgents, which the server's handler fills. Tests that read them directly
  // do so after the Send or Finish that caused the posts has returned.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> userAgents;
  // Declared last on purpose: the handler uses the members above, so they must be built before the
  // server starts and still exist while it shuts down.
  testkit::HttpServer server{[this](const testkit::ServerRequest& r) { return answer(r); }};

  testkit::ServerResponse answer(const testkit::ServerRequest& r) {
    {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
      userAgents.push_back(r.Header("User-Agent"));
    }
    auto doc = DocumentFromJson(r.body);
    std::string digest = base::Sha256Hex(r.body);
    // A body that does not parse is still answered, with sequence 0 and an empty report id.
    int64_t seq = doc ? doc->seq : 0;
    bool accepted = true;
    switch (mode.load()) {
      case k503: return {503, {}, "busy"};
      case k302: return {302, {{"Location", "/v1/reports"}}, ""};
      case kNotAccepted: accepted = false; break;
      case kOtherSeq: ++seq; break;
      case kUpperDigest:
        // The client compares digests as plain strings, so the same hash in capitals has to be
        // refused.
        for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      default: break;
    }
    base::JsonWriter w;
    w.BeginObject().Member("accepted", accepted).Member("report_id", doc ? doc->report_id : "");
    w.Key("seq").Int(seq).Member("sha256", digest).Member("extra", "ignored").EndObject();
    std::string body = w.Take();
    // Trailing spaces keep the JSON valid, so only the length changes. This one lands exactly on
    // kReceiptLimit and the next is one byte over it. The subtraction relies on the receipt being
    // shorter than the limit.
    if (mode == kPadded8192) body.append(kReceiptLimit - body.size(), ' ');
    if (mode == kPadded8193) body.append(kReceiptLimit + 1 - body.size(), ' ');
    return {200, {{"Content-Type", "application/json"}}, body};
  }
  size_t Posts() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  std::string URL() const { return server.URL() + "/v1/reports"; }
};

// Collects the pauses the client asks for instead of waiting them out.
struct Sleeps {
  std::vector<milliseconds> pauses;
};

Client testClient(const std::string& url, Sleeps* sleeps = nullptr) {
  Client c = NewClient(url);
  // The log is captured by pointer, so it must outlive the client and any recorder the client is
  // moved into. With no log the pause is simply skipped.
  c.sleep = [sleeps](const base::Context&, milliseconds d) {
    if (sleeps) sleeps->pauses.push_back(d);
  };
  return c;
}

// Builds a valid document whose JSON is exactly `size` bytes. It measures the document with an
// empty message, then fills the message with the difference; 'm' needs no escaping, so each one
// adds one byte. `size` must not be below the bare length, or the unsigned subtraction wraps.
std::string documentOfSize(size_t size) {
  Document d;
  d.report_id = "vq-0123456789abcdef0123456789abcdef";
  d.seq = 3;
  const size_t bare = ToJson(d).size();
  d.message = std::string(size - bare, 'm');
  return ToJson(d);
}

TEST(Send, ReceiptRules) {
  struct Row {
    const char* name;
    int mode;
    std::string_view status, code;
    int64_t attempts, http;
    std::vector<milliseconds> pauses;
  };
  // Three attempts are allowed in every row, but only the 503 row uses them: it pauses 150 x 1 and
  // 150 x 2 ms, and not after the last attempt. A wrong receipt or a redirect is final at the
  // first reply.
  const std::vector<Row> rows = {
      {"matching receipt", Endpoint::kGood, "received", "", 1, 200, {}},
      {"not accepted", Endpoint::kNotAccepted, "pending", kCodeReceipt, 1, 200, {}},
      {"another sequence", Endpoint::kOtherSeq, "pending", kCodeReceipt, 1, 200, {}},
      {"digest in upper case", Endpoint::kUpperDigest, "pending", kCodeReceipt, 1, 200, {}},
      {"receipt of 8192 bytes", Endpoint::kPadded8192, "received", "", 1, 200, {}},
      {"receipt of 8193 bytes", Endpoint::kPadded8193, "pending", kCodeReceipt, 1, 200, {}},
      {"503 every time", Endpoint::k503, "pending", kCodeHTTP, 3, 503, {milliseconds(150), milliseconds(300)}},
      {"a redirect is not followed", Endpoint::k302, "pending", kCodeHTTP, 1, 302, {}},
  };
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started()) << ep.server.StartError();
  const std::string body = documentOfSize(500);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ep.mode = row.mode;
    Sleeps sleeps;
    // One server handles all rows, so posts are counted as a difference.
    const size_t before = ep.Posts();
    Delivery d = testClient(ep.URL(), &sleeps).Send(base::Context::Background(), body, 3);
    EXPECT_EQ(d.status, row.status);
    EXPECT_EQ(d.code, row.code);
    EXPECT_EQ(d.attempts, row.attempts);
    EXPECT_EQ(d.http_status, row.http);
    EXPECT_EQ(d.report_id, "vq-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(sleeps.pauses, row.pauses);
    EXPECT_EQ(ep.Posts() - before, static_cast<size_t>(row.attempts));
    // A cause accompanies every failure code in the table and is absent on success, where the code
    // is empty.
    EXPECT_EQ(d.cause.has_value(), !row.code.empty());
    // The server answers in every row, so each failure is blamed on the reply and not on the
    // connection.
    if (d.cause) EXPECT_EQ(d.cause->operation, "diagnostics.receipt");
  }
  EXPECT_EQ(ep.userAgents.front(), "veltrasquimore-diagnostics/1");
  EXPECT_EQ(ep.bodies.front(), body) << "the exact bytes are posted";
}

TEST(Send, BodyLimitAndFormat) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  // Exactly 65536 bytes is still allowed; the loop below starts with one byte more.
  Delivery d = testClient(ep.URL()).Send(base::Context::Background(), documentOfSize(kDocumentLimit), 1);
  EXPECT_EQ(d.status, "received");
  // After the oversized body come broken JSON, valid JSON that is not an object, and an object
  // with a member of the wrong type. All of them must be refused before a request is made, even
  // with three attempts allowed.
  for (const std::string& body : {documentOfSize(kDocumentLimit + 1), std::string("{nope"), std::string("[]"),
                                  std::string(R"({"seq":"x"})")}) {
    const size_t before = ep.Posts();
    d = testClient(ep.URL()).Send(base::Context::Background(), body, 3);
    EXPECT_EQ(d.code, kCodeFormat);
    EXPECT_EQ(d.attempts, 0);
    EXPECT_FALSE(d.cause);
    EXPECT_EQ(d.report_id, "");
    EXPECT_EQ(ep.Posts(), before) << "no request";
  }
}

TEST(Send, RefusedConnectionIsRetriedAndAnEndedContextStops) {
  std::string url;
  {
    // The server exists only inside this scope. Its URL stays well formed afterwards, but nothing
    // listens there any more.
    Endpoint gone;
    url = gone.URL();
  }
  Sleeps sleeps;
  Delivery d = testClient(url, &sleeps).Send(base::Context::Background(), documentOfSize(300), 3);
  EXPECT_EQ(d.code, kCodeNetwork);
  EXPECT_EQ(d.attempts, 3);
  ASSERT_TRUE(d.cause);
  EXPECT_EQ(d.cause->operation, "diagnostics.https-post");
  // Three attempts have two gaps between them.
  EXPECT_EQ(sleeps.pauses.size(), 2u);

  auto ended = base::WithCancel(base::Context::Background());
  // Cancelled before Send is called: the context check precedes the attempt counter, hence zero
  // attempts and a cause naming the deadline.
  ended.cancel();
  d = testClient(url).Send(ended.ctx, documentOfSize(300), 3);
  EXPECT_EQ(d.code, kCodeTimeout);
  EXPECT_EQ(d.attempts, 0);
  ASSERT_TRUE(d.cause);
  EXPECT_EQ(d.cause->operation, "diagnostics.deadline");
}

// A clock the test moves by hand.
struct TestClock {
  // Nanoseconds since the Unix epoch; the start value is 2027-01-15T08:00:00Z. It is shared so
  // that functions already handed to a recorder see later moves of the clock and stay valid if
  // this object is gone.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'800'000'000'000'000'000);
  base::Clock fn() const {
    // Capture the shared pointer, not `this`, for that reason.
    auto p = ns;
    return [p] { return base::SystemTime(std::chrono::nanoseconds(p->load())); };
  }
  void advance(std::chrono::seconds s) { *ns += std::chrono::nanoseconds(s).count(); }
};

// Uses EXPECT because ASSERT cannot leave a function that returns a value; a failed construction
// is reported and comes back as null.
std::shared_ptr<Recorder> recorder(std::string root, bool enabled, Client client, const TestClock& clock) {
  Recorder::Hooks hooks;
  hooks.clock = clock.fn();
  auto r = Recorder::NewWithClient(std::move(root), enabled, std::move(client), hooks);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

Document running(std::string stage) {
  Document d;
  d.state = "running";
  d.stage = std::move(stage);
  d.message = "Etapa em andamento";
  return d;
}

TEST(Recorder, IdStampAndPendingFile) {
  testkit::TempDir dir;
  TestClock clock;
  // A default Client has neither an HTTP function nor an endpoint, which is enough while sending
  // is disabled.
  auto rec = recorder(dir.str(), false, Client{}, clock);
  ASSERT_TRUE(rec);
  // "vq-" plus 32 characters.
  ASSERT_EQ(rec->ID().size(), 35u);
  EXPECT_TRUE(rec->ID().starts_with("vq-"));
  EXPECT_EQ(rec->String(), "diagnostics(" + rec->ID() + ")");
  // Moved after construction, so started_at keeps the old time while updated_at and duration_ms
  // show the two seconds.
  clock.advance(std::chrono::seconds(2));
  Document d = rec->Snapshot(true, running("gateway"));
  EXPECT_EQ(d.schema_version, 2);
  EXPECT_EQ(d.seq, 1);
  EXPECT_EQ(d.duration_ms, 2000);
  EXPECT_EQ(d.started_at, "2027-01-15T08:00:00Z");
  EXPECT_EQ(d.updated_at, "2027-01-15T08:00:02Z");
  // The sequence rises with every snapshot, even when the stage is unchanged and nothing is to be
  // sent.
  EXPECT_EQ(rec->Snapshot(false, running("gateway")).seq, 2);
  EXPECT_EQ(dir.Read("pending/" + rec->ID() + ".json"), ToJson(rec->Snapshot(false, running("x")))) ;
  EXPECT_EQ(rec->StoreError(), "");
  // The first snapshot asked to be sent, but a disabled recorder does not queue it.
  EXPECT_EQ(rec->Queued(), 0) << "sending disabled";

  Recorder::Hooks broken;
  // Without random bytes there is no report id, so construction has to fail with the code at the
  // front of the error text.
  broken.random = [](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
  auto none = Recorder::NewWithClient(dir.str(), true, Client{}, broken);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("E_REPORT_RANDOM")) << none.error().Text();
}

TEST(Recorder, SendsAreSpacedEightSecondsApart) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  testkit::TempDir dir;
  TestClock clock;
  auto rec = recorder(dir.str(), true, testClient(ep.URL()), clock);
  (void)rec->Snapshot(true, running("gateway"));
  clock.advance(std::chrono::seconds(5));
  (void)rec->Snapshot(true, running("discovery"));
  // At 5 s the second snapshot is too early and is not queued.
  EXPECT_EQ(rec->Queued(), 1);
  // Now 8 s after the first snapshot but only 3 s after the second. It is queued because the
  // spacing runs from the last queued document, not from the last snapshot.
  clock.advance(std::chrono::seconds(3));
  (void)rec->Snapshot(true, running("settings"));
  EXPECT_EQ(rec->Queued(), 2);
  (void)rec->Snapshot(false, running("settings"));
  EXPECT_EQ(rec->Queued(), 2);
}

TEST(Recorder, NewestWaitingDocumentWins) {
  // The endpoint holds the first post until the test lets it go.
  std::mutex mu;
  // Serves both directions: the handler announces a post and the test announces the release. Each
  // wait therefore has its own predicate.
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> stages;
  testkit::HttpServer server([&](const testkit::ServerRequest& r) {
    std::unique_lock lock(mu);
    stages.push_back(DocumentFromJson(r.body)->stage);
    cv.notify_all();
    // Waiting gives up the mutex, so the test can inspect `stages` while the post is held.
    // `release` stays true afterwards, so the later post passes straight through.
    cv.wait(lock, [&] { return release; });
    // A 500 is a status the client may retry, yet each stage is expected only once below, so a
    // background send must make a single attempt.
    return testkit::ServerResponse{500, {}, ""};
  });
  ASSERT_TRUE(server.Started());
  testkit::TempDir dir;
  TestClock clock;
  auto rec = recorder(dir.str(), true, testClient(server.URL() + "/v1/reports"), clock);
  (void)rec->Snapshot(true, running("first"));
  {
    std::unique_lock lock(mu);
    // The sender must be inside the first post before more snapshots are taken; otherwise "second"
    // could replace "first" in the waiting slot. The time limit turns a lost post into a failure
    // instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !stages.empty(); }));
  }
  // Eight seconds before each snapshot, so both pass the spacing rule and "second" can only be
  // lost by being replaced.
  clock.advance(std::chrono::seconds(8));
  (void)rec->Snapshot(true, running("second"));
  clock.advance(std::chrono::seconds(8));
  (void)rec->Snapshot(true, running("third"));
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return stages.size() == 2; }));
  }
  // Close waits for the sender thread, so no further post can change `stages` and it can be read
  // without the lock.
  rec->Close();
  EXPECT_EQ(stages, (std::vector<std::string>{"first", "third"}));
}

TEST(Recorder, OversizedDocumentIsShrunk) {
  testkit::TempDir dir;
  TestClock clock;
  auto rec = recorder(dir.str(), false, Client{}, clock);
  Document d = running("configuration");
  // 200 x 400 bytes of facts and 128 x 500 bytes of events are far beyond the 65536 limit.
  // Four-digit numbers make key order match numeric order, so the survivors can be predicted.
  for (int i = 0; i < 200; ++i) d.facts["fact." + std::to_string(1000 + i)] = std::string(400, 'v');
  for (int i = 0; i < 128; ++i) d.events.push_back({i, "configuration", std::string(500, 'e')});
  Document stored = rec->Snapshot(false, d);
  EXPECT_EQ(rec->StoreError(), "");
  EXPECT_LE(ToJson(stored).size(), kDocumentLimit);
  EXPECT_EQ(stored.facts.at("diagnostics.truncated"), "true");
  // The first 64 facts in key order, fact.1000 to fact.1063, plus the truncation marker.
  EXPECT_EQ(stored.facts.size(), 65u);
  EXPECT_TRUE(stored.facts.contains("fact.1000"));
  EXPECT_FALSE(stored.facts.contains("fact.1064"));
  EXPECT_EQ(stored.events.size(), 24u);
  // The newest events are kept: 128 - 24 = 104 is the first one left.
  EXPECT_EQ(stored.events.front().elapsed_ms, 104);
  // The caller gets back the shrunk document, identical to the one on disk.
  EXPECT_EQ(dir.Read("pending/" + rec->ID() + ".json"), ToJson(stored));
}

TEST(Recorder, FinishDisabledKeepsThePendingFile) {
  testkit::TempDir dir;
  TestClock clock;
  auto rec = recorder(dir.str(), false, Client{}, clock);
  Delivery d = rec->Finish(running("complete"));
  EXPECT_EQ(d.status, "disabled");
  EXPECT_EQ(d.attempts, 0);
  // Nothing was tried, so the report is still waiting in the folder.
  EXPECT_TRUE(d.local_pending);
  EXPECT_EQ(d.report_id, rec->ID());
  EXPECT_FALSE(dir.Read("pending/" + rec->ID() + ".json").empty());
}

TEST(Recorder, FinishReceivedRemovesThePendingFile) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  testkit::TempDir dir;
  TestClock clock;
  auto rec = recorder(dir.str(), true, testClient(ep.URL()), clock);
  Delivery d = rec->Finish(running("complete"));
  EXPECT_EQ(d.status, "received");
  EXPECT_EQ(d.code, "");
  EXPECT_FALSE(d.local_pending);
  // The matching receipt is what allows the local copy to be deleted.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending" / (rec->ID() + ".json")));
}

TEST(Recorder, FinishFailingKeepsTheFileWithTheDeliveryFacts) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  ep.mode = Endpoint::k503;
  testkit::TempDir dir;
  TestClock clock;
  Sleeps sleeps;
  auto rec = recorder(dir.str(), true, testClient(ep.URL(), &sleeps), clock);
  Delivery d = rec->Finish(running("complete"));
  EXPECT_EQ(d.status, "pending");
  EXPECT_EQ(d.code, kCodeHTTP);
  EXPECT_EQ(d.http_status, 503);
  EXPECT_EQ(d.attempts, 3);
  EXPECT_TRUE(d.local_pending);
  EXPECT_EQ(sleeps.pauses, (std::vector<milliseconds>{milliseconds(150), milliseconds(300)}));
  // After the failed delivery the file is written again with the outcome inside, so a support
  // reader sees the code, HTTP status and number of attempts, and the cause as a detail entry.
  auto stored = DocumentFromJson(dir.Read("pending/" + rec->ID() + ".json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->facts.at("diagnostics.delivery_code"), "E_REPORT_HTTP");
  EXPECT_EQ(stored->facts.at("diagnostics.delivery_http"), "503");
  EXPECT_EQ(stored->facts.at("diagnostics.delivery_attempts"), "3");
  ASSERT_EQ(stored->details.size(), 1u);
  EXPECT_EQ(stored->details[0].operation, "diagnostics.receipt");
}

TEST(Recorder, EmptyRootStoresNothingAndSaysSo) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  TestClock clock;
  auto rec = recorder("", true, testClient(ep.URL()), clock);
  (void)rec->Snapshot(false, running("gateway"));
  // With no root there is nowhere to store the report, and the snapshot records that instead of
  // failing.
  EXPECT_EQ(rec->StoreError(), kCodeDirectory);
  Delivery d = rec->Finish(running("complete"));
  // The storage error takes the place of the empty code that a received report would otherwise
  // have.
  EXPECT_EQ(d.code, kCodeDirectory) << "even though it was received";
  EXPECT_EQ(ep.Posts(), 1u);
  EXPECT_FALSE(d.local_pending);
}

TEST(Recorder, LeftoversOfEarlierRuns) {
  Endpoint ep;
  ASSERT_TRUE(ep.server.Started());
  testkit::TempDir dir;
  TestClock clock;
  // Writes a valid report under a chosen file name, so that the id inside and the name can
  // disagree.
  auto leftover = [&](const std::string& id, const std::string& file) {
    Document d = running("configuration");
    d.report_id = id;
    d.seq = 4;
    dir.Write("pending/" + file, ToJson(d));
  };
  const std::string a = "vq-" + std::string(31, '0') + "1", b = "vq-" + std::string(31, '0') + "2",
                    c = "vq-" + std::string(31, '0') + "3", e = "vq-" + std::string(31, '0') + "4",
                    other = "vq-" + std::string(31, '0') + "9";
  leftover(a, a + ".json");
  leftover(other, "vq-" + std::string(31, '0') + "0.json");  // holds another id: never sent
  dir.Write("pending/vq-00000000000000000000000000000005.json", "{not json");
  leftover(b, b + ".json");
  leftover(c, c + ".json");
  leftover(e, e + ".json");
  // Holds a valid id, but its name is not that of a report file, so it is neither sent nor
  // removed.
  leftover(b, "notes.json");
  auto rec = recorder(dir.str(), true, testClient(ep.URL()), clock);
  Delivery d = rec->Finish(running("complete"));
  ASSERT_EQ(d.status, "received");
  std::vector<std::string> sent;
  for (const auto& body : ep.bodies) sent.push_back(DocumentFromJson(body)->report_id);
  // This run's own report goes first, followed by three leftovers. The fourth eligible one, `e`,
  // is left in place.
  EXPECT_EQ(sent, (std::vector<std::string>{rec->ID(), a, b, c}));
  auto present = [&](const std::string& f) { return std::filesystem::exists(dir.path() / "pending" / f); };
  EXPECT_FALSE(present(a + ".json"));
  EXPECT_FALSE(present(c + ".json"));
  EXPECT_TRUE(present(e + ".json")) << "waits for a later run";
  // Files that cannot be matched to a report are kept, not deleted as if they had been delivered.
  EXPECT_TRUE(present("vq-" + std::string(31, '0') + "0.json"));
  EXPECT_TRUE(present("vq-00000000000000000000000000000005.json"));
  EXPECT_TRUE(present("notes.json"));
}

// Undelivered reports do not pile up: the newest twenty stay (this run's
// own among them), and none older than thirty days, whatever it holds.
TEST(Recorder, PrunesUndeliveredReports) {
  testkit::TempDir dir;
  TestClock clock;  // at the real time: this run's own file is written now
  *clock.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  const base::SystemTime now = clock.fn()();
  // Pads the number with zeros to 32 digits, giving a name of the same shape as a real report
  // file. The first 35 characters are the id.
  auto leftoverName = [](int i) {
    std::string hex = std::to_string(i);
    return "vq-" + std::string(32 - hex.size(), '0') + hex + ".json";
  };
  // The time is set after writing, because writing stamps the file with the present. These
  // documents carry no timestamps of their own, so their age can come only from the file.
  auto writeAt = [&](const std::string& name, const std::string& content, std::chrono::hours age) {
    const std::string path = dir.Write("pending/" + name, content);
    const auto when = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
        std::chrono::file_clock::from_sys(now - age));
    std::filesystem::last_write_time(std::filesystem::u8path(path), when);
  };
  // 25 leftovers an hour apart (1 is the newest), two of 31 days and one
  // of 40 days that is not even a document; a file of another name.
  for (int i = 1; i <= 25; ++i) {
    Document d = running("gateway");
    d.report_id = leftoverName(i).substr(0, 35);
    writeAt(leftoverName(i), ToJson(d), std::chrono::hours(i));
  }
  // Past the 30-day limit whatever their rank; the broken file after them shows that the content
  // does not matter.
  writeAt(leftoverName(26), ToJson(running("gateway")), std::chrono::hours(24 * 31));
  writeAt(leftoverName(27), ToJson(running("gateway")), std::chrono::hours(24 * 31));
  writeAt(leftoverName(28), "{not json", std::chrono::hours(24 * 40));
  // The oldest file here, but it is not named like a report, so pruning must leave it alone.
  writeAt("notes.json", "{}", std::chrono::hours(24 * 40));

  // With sending disabled no leftover can be delivered, so any file that disappears was pruned.
  auto rec = recorder(dir.str(), false, Client{}, clock);
  Delivery d = rec->Finish(running("complete"));
  EXPECT_TRUE(d.local_pending);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "pending")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {"notes.json", rec->ID() + ".json"};
  // Twenty places less this run's own file leaves 19, filled by the most recent leftovers.
  for (int i = 1; i <= 19; ++i) want.push_back(leftoverName(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // A later run drops what has aged past thirty days since.
  clock.advance(std::chrono::hours(24 * 30) - std::chrono::hours(18) - std::chrono::minutes(30));
  // The clock moved on by 720 - 18.5 = 701.5 hours. Leftover 19 is now 720.5 hours old and past
  // the 720-hour limit, while 18 is at 719.5 and stays.
  auto later = recorder(dir.str(), false, Client{}, clock);
  (void)later->Finish(running("complete"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending" / leftoverName(19))) << "older than 30 days now";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending" / leftoverName(18)));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending" / (rec->ID() + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pending" / (later->ID() + ".json")));
}

TEST(Clean, CapsEveryPart) {
  Document d;
  for (int i = 0; i < 70; ++i) d.warnings.push_back("aviso " + std::to_string(i));
  for (int i = 0; i < 130; ++i) d.events.push_back({i, "s", "e"});
  d.facts["Bad Key"] = "x";
  d.facts["ok.key"] = std::string(600, 'v');
  d.message = std::string(3000, 'm');
  Document c = Clean(d);
  EXPECT_EQ(c.warnings.size(), 64u);
  // Warnings keep the first 64, so the last one left is number 63.
  EXPECT_EQ(c.warnings.back(), "aviso 63");
  EXPECT_EQ(c.events.size(), 128u);
  // Events keep the last 128 instead: of 130, numbers 0 and 1 are dropped.
  EXPECT_EQ(c.events.front().elapsed_ms, 2);
  // A key with capitals or a space removes the whole fact; a long value under a valid key is only
  // shortened.
  EXPECT_FALSE(c.facts.contains("Bad Key"));
  EXPECT_LE(c.facts.at("ok.key").size(), 512u);
  EXPECT_LE(c.message.size(), 2048u);
  EXPECT_TRUE(ValidFactKey("host.build"));
  // One character over the 128 allowed.
  EXPECT_FALSE(ValidFactKey(std::string(129, 'a')));
  EXPECT_FALSE(ValidFactKey(""));
}

TEST(DocumentJson, MemberOrderAndRoundTrip) {
  Document d;
  d.report_id = "vq-1";
  // Given as b, a but written as a, b, because the map sorts its keys. The empty details list does
  // not appear in the text at all.
  d.facts = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(ToJson(d),
            R"({"schema_version":2,"report_id":"vq-1","seq":0,"version":"","state":"","stage":"","started_at":"",)"
            R"("updated_at":"","duration_ms":0,"exit_code":0,"error_code":"","message":"","warnings":[],)"
            R"("events":[],"facts":{"a":"1","b":"2"}})");
  fault::Detail detail;
  detail.operation = "selftest.install";
  detail.kind = "process";
  detail.code = "E_COMPONENT_INSTALL";
  detail.causes = {{"t", "m"}};
  // Fills the optional process part as well, so the round trip covers the nested members.
  detail.process = fault::Process{"codex.exe", true, 42, false, false, 12, "err", "", false};
  d.details = {detail};
  d.events = {{1, "support-test", "x"}};
  auto back = DocumentFromJson(ToJson(d));
  ASSERT_TRUE(back);
  // Compares the two JSON texts, so a member lost or altered in parsing shows up as a difference.
  EXPECT_EQ(ToJson(*back), ToJson(d));
}

}  // namespace
}  // namespace vq::diagnostics
