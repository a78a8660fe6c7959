/*
 * Answers HTTP requests on a loopback port with one fixed refusal. Start opens the listener and
 * runs acceptLoop in a background thread, which gives every accepted connection a thread of its
 * own running serve; a flag shared with that thread tells reap when it can be joined. These
 * threads hold a plain pointer to the guard, so close joins the acceptor and then the workers
 * before the members go away. stop_ is looked at between waits of at most kSlice, so a stop is
 * noticed within about 100 ms unless a thread is busy sending.
 */
#include "internal/probe/history_guard.hpp"

#include <exception>

namespace vq::probe {

namespace {

using namespace std::chrono_literals;
constexpr size_t kHeadLimit = size_t{1} << 20;
constexpr auto kSlice = 100ms;
constexpr auto kDrain = 1000ms;

// Closes its socket on every way out.
class ownedSocket {
 public:
  explicit ownedSocket(guardnet::Socket s) : s_(s) {}
  ~ownedSocket() {
    if (s_ != guardnet::kNoSocket) guardnet::Close(s_);
  }
  ownedSocket(const ownedSocket&) = delete;
  ownedSocket& operator=(const ownedSocket&) = delete;
  guardnet::Socket get() const { return s_; }

 private:
  guardnet::Socket s_;
};

}  // namespace

base::Result<std::unique_ptr<networkGuard>> networkGuard::Start() {
  uint16_t port = 0;
  auto listener = guardnet::ListenLoopback(port);
  if (!listener) return base::Fail(listener.error());
  std::unique_ptr<networkGuard> g(new networkGuard());
  g->listener_ = *listener;
  g->address_ = "127.0.0.1:" + std::to_string(port);
  g->acceptor_ = std::thread([p = g.get()] {
    try {
      p->acceptLoop();
    } catch (...) {  // a throw here would end the program; the guard just stops accepting
    }
  });
  return g;
}

networkGuard::~networkGuard() { close(); }

void networkGuard::close() {
  std::call_once(closed_, [this] {
    stop_ = true;
    // The acceptor goes first because it alone adds workers; once it has ended, the list swapped
    // out below is complete.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<worker> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
    if (listener_ != guardnet::kNoSocket) guardnet::Close(listener_);
    listener_ = guardnet::kNoSocket;
  });
}

void networkGuard::acceptLoop() {
  while (!stop_) {
    reap();
    int ready = guardnet::WaitReadable(listener_, kSlice);
    if (ready < 0) return;
    if (ready == 0) continue;
    guardnet::Socket s = guardnet::Accept(listener_);
    if (s == guardnet::kNoSocket) continue;
    // Shared with the thread, since the worker entry may move inside the vector while the thread
    // still has to set the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    workers_.push_back({std::thread([this, s, done] {
                          try {
                            serve(s);
                          } catch (...) {  // the socket is closed by its owner; nothing else to undo
                          }
                          *done = true;
                        }),
                        done});
  }
}

void networkGuard::reap() {
  std::lock_guard lk(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads the request head within the header limit, answers 403 and closes;
// whatever follows the head is read and dropped for a moment, so that the
// answer is not lost to a reset.
void networkGuard::serve(guardnet::Socket raw) {
  ownedSocket s(raw);
  // One deadline covers the whole head, so a client that sends a byte at a time is still dropped
  // after 3 seconds, without a reply.
  const auto deadline = std::chrono::steady_clock::now() + kHeaderLimit;
  std::string head;
  char buf[4096];
  for (;;) {
    if (stop_) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    int ready = guardnet::WaitReadable(s.get(), std::min<std::chrono::milliseconds>(left, kSlice));
    if (ready < 0) return;
    if (ready == 0) continue;
    long n = guardnet::Recv(s.get(), buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    // The whole buffer is searched because the blank line may be split between two reads.
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) break;
    if (head.size() > kHeadLimit) break;
  }
  if (!guardnet::SendAll(s.get(), kReply)) return;
  // Ends only the sending half, so the loop below can go on reading what the client still sends.
  guardnet::ShutdownSend(s.get());
  const auto drain_end = std::chrono::steady_clock::now() + kDrain;
  size_t drained = 0;
  while (!stop_ && std::chrono::steady_clock::now() < drain_end && drained < kHeadLimit) {
    int ready = guardnet::WaitReadable(s.get(), kSlice);
    if (ready < 0) return;
    if (ready == 0) continue;
    long n = guardnet::Recv(s.get(), buf, sizeof buf);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace vq::probe
