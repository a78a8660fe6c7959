/*
 * Implements cancellation, deadlines and typed values as a tree of contexts. Each cancelable
 * context owns a CancelNode that holds its error and callbacks; a child registers a callback with
 * its parent's node, so an end travels downwards and never up. Deadlines go to one Timer thread,
 * which ends a node through the same Cancel as a manual call. Value contexts add a State to the
 * chain but share the parent's node. No code here holds two of the mutexes at once, and callbacks
 * run with none held; changes must keep both rules to avoid deadlocks.
 */
#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vq::base {

// The sentinels and the background state are never destroyed: the timer
// thread may still use them while the process exits.
const Error& ErrCanceled() {
  static const Error* e = new Error(NewError("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(NewError("context deadline exceeded"));
  return *e;
}

namespace {

using Clock = Context::Clock;

// The cancellation part of a context; value contexts share their parent's.
struct CancelNode {
  // Guards err, the callbacks and the ids below; cv is notified once, when err is set.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  bool never = false;  // Background: cannot end, keeps no callbacks
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;

  // Registration with the parent (a callback there cancels us) and the timer.
  std::weak_ptr<CancelNode> parent;
  // In both ids 0 means "not registered", which is why counting starts at 1.
  uint64_t parent_cb = 0;
  uint64_t timer_id = 0;

  ~CancelNode();
};

void Cancel(const std::shared_ptr<CancelNode>& n, const Error& err);
// Does not wait for a callback that is already running: Cancel has moved it out of the map by
// then, and the id is simply not found.
void RemoveCallback(const std::shared_ptr<CancelNode>& n, uint64_t id) {
  if (!n || id == 0) return;
  // Declared before the lock, so it is destroyed after the unlock. Its captures may hold the last
  // reference to another context, whose destructor takes locks of its own.
  std::function<void()> drop;  // destroyed outside the lock
  std::lock_guard lk(n->mu);
  auto it = n->callbacks.find(id);
  if (it != n->callbacks.end()) {
    drop = std::move(it->second);
    n->callbacks.erase(it);
  }
}

// One watcher thread for every deadline. It lives for the whole process
// (deliberately never destroyed: joining threads during exit is unsafe on
// Windows), and sleeps on a condition variable until the next deadline.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();
    return *t;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelNode> n) {
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(when, id);
    nodes_.emplace(id, Entry{when, std::move(n)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // The new deadline may be earlier than the one the thread sleeps towards, so it has to look at
    // the queue again.
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lk(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    // The set is ordered by time and then id, so the stored time is needed to find the entry; the
    // id keeps equal deadlines apart.
    queue_.erase({it->second.when, id});
    nodes_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point when;
    // Weak, so that a pending deadline does not keep an abandoned context alive.
    std::weak_ptr<CancelNode> node;
  };

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A copy, since the wait below releases the lock and Remove may erase the entry meanwhile.
      // After each wake-up the loop starts over from the queue.
      auto first = *queue_.begin();
      if (Clock::now() < first.first) {
        cv_.wait_until(lk, first.first);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = nodes_.find(first.second);
      std::shared_ptr<CancelNode> n;
      if (it != nodes_.end()) {
        n = it->second.node.lock();
        nodes_.erase(it);
      }
      if (n) {
        // Cancel runs foreign callbacks and may come back into Remove, which needs mu_. The reset
        // also has to come before relocking: if this is the last reference, the node's destructor
        // can call Remove as well.
        lk.unlock();
        Cancel(n, ErrDeadlineExceeded());
        n.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Clock::time_point, uint64_t>> queue_;
  std::unordered_map<uint64_t, Entry> nodes_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

CancelNode::~CancelNode() {
  // A context dropped without its cancel being called: leave nothing behind.
  if (timer_id) Timer::Get().Remove(timer_id);
  if (auto p = parent.lock()) RemoveCallback(p, parent_cb);
}

// The first error wins and later calls return at once. Setting err and taking the callbacks happen
// under one lock, so a concurrent OnDone either gets its callback into this batch or sees the
// error. Callbacks run in order of registration, on the thread that cancels.
void Cancel(const std::shared_ptr<CancelNode>& n, const Error& err) {
  if (!n || n->never) return;
  std::map<uint64_t, std::function<void()>> cbs;
  std::weak_ptr<CancelNode> parent;
  uint64_t parent_cb = 0, timer_id = 0;
  {
    std::lock_guard lk(n->mu);
    if (n->err) return;
    n->err = err;
    cbs.swap(n->callbacks);
    parent = n->parent;
    // Taking the ids out leaves zeros, so the destructor has no registration left to undo.
    parent_cb = std::exchange(n->parent_cb, 0);
    timer_id = std::exchange(n->timer_id, 0);
  }
  n->cv.notify_all();
  if (timer_id) Timer::Get().Remove(timer_id);
  if (auto p = parent.lock()) RemoveCallback(p, parent_cb);
  for (auto& [id, f] : cbs) {
    if (f) f();
  }
}

// now + d, or nullopt when that lies beyond what the clock can represent
// (a wait or timeout that long never ends).
std::optional<Clock::time_point> After(std::chrono::nanoseconds d) {
  const auto now = Clock::now();
  const auto dd = std::chrono::duration_cast<Clock::duration>(d);
  // Compares with the room left before the clock's maximum, because now + dd itself could
  // overflow.
  if (dd > Clock::time_point::max() - now) return std::nullopt;
  return now + dd;
}

const std::shared_ptr<CancelNode>& BackgroundNode() {
  static const auto* n = new std::shared_ptr<CancelNode>([] {
    auto b = std::make_shared<CancelNode>();
    b->never = true;
    return b;
  }());
  return *n;
}

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;  // for value lookup
  std::shared_ptr<CancelNode> cancel;
  std::optional<std::type_index> type;
  std::shared_ptr<void> value;
};

namespace {

// A null state counts as the background. The reference returned points into the state, so the
// state must outlive its use.
const std::shared_ptr<CancelNode>& NodeOf(const std::shared_ptr<Context::State>& s) {
  return s && s->cancel ? s->cancel : BackgroundNode();
}

}  // namespace

Context Context::Background() {
  static const auto* s = new std::shared_ptr<State>([] {
    auto st = std::make_shared<State>();
    st->cancel = BackgroundNode();
    return st;
  }());
  return Context(*s);
}

Error Context::Err() const {
  const auto& n = NodeOf(state_);
  std::lock_guard lk(n->mu);
  return n->err;
}

// True when the context has ended, false when d ran out first. Zero or a negative d just polls.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto& n = NodeOf(state_);
  std::unique_lock lk(n->mu);
  if (d <= std::chrono::nanoseconds::zero()) return static_cast<bool>(n->err);
  // wait_until on a steady deadline, so spurious wake-ups do not extend the wait.
  auto until = After(d);
  if (!until) {
    n->cv.wait(lk, [&] { return static_cast<bool>(n->err); });
    return true;
  }
  return n->cv.wait_until(lk, *until, [&] { return static_cast<bool>(n->err); });
}

// On the background this never returns, as its err is never set.
void Context::Wait() const {
  const auto& n = NodeOf(state_);
  std::unique_lock lk(n->mu);
  n->cv.wait(lk, [&] { return static_cast<bool>(n->err); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto& n = NodeOf(state_);
  std::lock_guard lk(n->mu);
  return n->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Clock::now());
  // The deadline may have passed before the timer thread got to cancel, so a negative rest is
  // reported as zero.
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  return left;
}

std::function<void()> Context::OnDone(std::function<void()> f) const {
  if (!f) return [] {};
  const auto& n = NodeOf(state_);
  if (n->never) return [] {};
  uint64_t id;
  {
    std::lock_guard lk(n->mu);
    if (!n->err) {
      id = n->next_id++;
      n->callbacks.emplace(id, std::move(f));
    } else {
      id = 0;
    }
  }
  // Already ended: f runs on the caller's thread before OnDone returns, outside the lock so that
  // it may use this context. It was moved from only in the other branch.
  if (id == 0) {
    f();
    return [] {};
  }
  // Weak, so holding the remover does not keep the context alive.
  std::weak_ptr<CancelNode> w = n;
  return [w, id] { RemoveCallback(w.lock(), id); };
}

std::shared_ptr<void> Context::LookupValue(std::type_index t) const {
  // Goes from the newest context outwards, so an inner value hides an outer one of the same type.
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->type && *s->type == t) return s->value;
  }
  return nullptr;
}

namespace {

ContextWithCancel NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& pn = NodeOf(parent.state());
  auto node = std::make_shared<CancelNode>();
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state();
  st->cancel = node;

  std::optional<Clock::time_point> parent_deadline;
  Error parent_err;
  {
    std::lock_guard lk(pn->mu);
    parent_deadline = pn->deadline;
    parent_err = pn->err;
  }
  // If the parent ends first, its callback ends the child and no timer is needed. With the parent
  // due in 5 s and the child in 10 s, the child's own deadline is dropped and 5 s is reported; the
  // other way round the child gets a timer.
  if (deadline && parent_deadline && *parent_deadline <= *deadline) deadline.reset();
  node->deadline = deadline ? deadline : parent_deadline;

  // Holds a strong reference: the node lives as long as a copy of this function does, even with
  // the Context gone.
  CancelFunc cancel = [node] { Cancel(node, ErrCanceled()); };
  ContextWithCancel out{Context(st), cancel};

  if (parent_err) {
    Cancel(node, parent_err);
    return out;
  }
  if (!pn->never) {
    std::weak_ptr<CancelNode> w = node;
    std::weak_ptr<CancelNode> wp = pn;
    // Registering may run the callback at once when the parent just ended.
    uint64_t id = 0;
    bool ended = false;
    {
      std::lock_guard lk(pn->mu);
      // Checked again because the parent may have ended since the first look. Its callbacks are
      // taken by then, and one added now would never run.
      if (pn->err) {
        ended = true;
        parent_err = pn->err;
      } else {
        id = pn->next_id++;
        // Weak on both sides: a strong child would live as long as the parent, and a strong parent
        // would own itself through its own map.
        pn->callbacks.emplace(id, [w, wp] {
          auto c = w.lock();
          auto p = wp.lock();
          if (c && p) {
            Error e;
            {
              std::lock_guard plk(p->mu);
              e = p->err;
            }
            Cancel(c, e ? e : ErrCanceled());
          }
        });
      }
    }
    if (ended) {
      Cancel(node, parent_err);
      return out;
    }
    // The parent may have ended the child before this point. The id is then unknown to the parent,
    // and removing it later does nothing.
    std::lock_guard lk(node->mu);
    node->parent = pn;
    node->parent_cb = id;
  }
  if (deadline) {
    // Ends the child before returning, so the caller sees the error at once instead of when the
    // timer thread gets to it.
    if (Clock::now() >= *deadline) {
      Cancel(node, ErrDeadlineExceeded());
      return out;
    }
    uint64_t tid = Timer::Get().Add(*deadline, node);
    bool already = false;
    {
      std::lock_guard lk(node->mu);
      // The node may have ended between Add and this lock. Cancel then found no timer_id to
      // remove, so the entry is removed here.
      if (node->err) {
        already = true;
      } else {
        node->timer_id = tid;
      }
    }
    if (already) Timer::Get().Remove(tid);
  }
  return out;
}

}  // namespace

ContextWithCancel WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

ContextWithCancel WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  // A timeout beyond the clock's range gives no deadline, and the result behaves like WithCancel.
  return NewChild(parent, After(timeout));
}

Context WithValueRaw(const Context& parent, std::type_index t, std::shared_ptr<void> v) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state();
  // The same node, not a child: errors, deadline and callbacks are the parent's, and nothing has
  // to be registered.
  st->cancel = NodeOf(parent.state());
  st->type = t;
  st->value = std::move(v);
  return Context(st);
}

}  // namespace vq::base
