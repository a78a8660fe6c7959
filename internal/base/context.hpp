// Cancellation, deadline and typed values carried into every long operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "internal/base/error.hpp"

namespace vq::base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;  // shared by a context and its children

  // A context that never ends.
  static Context Background();

  // The error once the context ended (ErrCanceled or ErrDeadlineExceeded), else empty.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Waits until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until the context ends (never returns for Background()).
  void Wait() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt: none); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Typed values: the innermost WithValue<T> wins.
  template <class T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(LookupValue(std::type_index(typeid(T))));
  }

  // Runs `f` once when the context ends (at once when it already has), on the
  // thread that ends it (a deadline's on the shared timer thread), so keep it
  // short and non-throwing. The returned function unregisters it.
  std::function<void()> OnDone(std::function<void()> f) const;

  const std::shared_ptr<State>& state() const { return state_; }
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<void> LookupValue(std::type_index t) const;
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;  // safe to call more than once and from any thread
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, Context::Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValueRaw(const Context& parent, std::type_index t, std::shared_ptr<void> v);

template <class T>
Context WithValue(const Context& parent, std::shared_ptr<T> v) {
  return WithValueRaw(parent, std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(v)));
}

}  // namespace vq::base
