// Call contexts: cancellation, a deadline and call metadata, shared by a caller and the calls it
// makes.
//
// A Context is a cheap, copyable handle; copies share the same state. Contexts form a tree:
// WithCancel / WithDeadline / WithTimeout make a child that is cancelled when its parent is
// cancelled (or by its own cancel function); NewOutgoingContext / AppendToOutgoingContext make a
// context with other metadata that shares its parent's cancellation. A default-constructed
// Context is the background context: never cancelled, no deadline, no metadata.
//
// Every gRPC call made with a context (runtime/grpc/client.h) uses one grpc::ClientContext of its
// own: the context's outgoing metadata and deadline are copied onto it when the call starts, and
// cancelling the context cancels the call (grpc::ClientContext::TryCancel), from any thread, also
// while another thread waits in Recv.
//
// Deadlines are enforced by gRPC for the calls that carry them; Err() reports an expired deadline
// when asked. There is no timer thread: callbacks registered with OnCancel run on cancellation,
// not when the deadline passes.
//
// All member functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/error.h"

namespace ovrt {

// Call metadata: keys are lower-case; a key may occur more than once.
using Metadata = std::multimap<std::string, std::string>;

// "context canceled": the error of a context that was cancelled.
const Error& ContextCanceled();
// "context deadline exceeded": the error of a context whose deadline has passed.
const Error& ContextDeadlineExceeded();

namespace internal {
struct CancelState;
}

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // The background context.
  Context();

  // Null while the context is live; ContextCanceled() once it (or an ancestor) was cancelled;
  // ContextDeadlineExceeded() once its deadline has passed. The first reason sticks.
  Error Err() const;
  // Err() != null.
  bool Done() const { return Err() != nullptr; }

  // The deadline, if any (the earliest of the chain).
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Metadata to send with calls made with this context, and metadata received by a server
  // (set on the context a server handler gets).
  const Metadata& OutgoingMetadata() const { return *outgoing_; }
  const Metadata& IncomingMetadata() const { return *incoming_; }

  // Registers `fn` to run once when this context is cancelled; when it already is, `fn` runs at
  // once on this thread. Gives an id for RemoveOnCancel (0 when `fn` already ran, or when the
  // context can never be cancelled and `fn` was dropped). Callbacks run
  // on the cancelling thread, outside any lock of the context. A callback may still be running
  // when RemoveOnCancel returns: keep what it touches alive through shared ownership.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(const Error&)>> WithCancelReason(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context NewOutgoingContext(const Context&, Metadata);
  friend Context AppendToOutgoingContext(const Context&,
                                         std::initializer_list<std::pair<std::string, std::string>>);
  friend Context NewIncomingContext(const Context&, Metadata);

  std::shared_ptr<internal::CancelState> cancel_;  // null for the background context
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Metadata> outgoing_;
  std::shared_ptr<const Metadata> incoming_;
};

// Cancels a context made by WithCancel / WithDeadline / WithTimeout. Idempotent, thread-safe.
using CancelFunc = std::function<void()>;

// A child of `parent` that is cancelled by the returned function or when `parent` is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Cancels a context made by WithCancelReason, with the reason that its Err() reports from then on
// (ContextCanceled() or ContextDeadlineExceeded(); null means ContextCanceled()). The first
// cancellation wins. Idempotent, thread-safe.
using CancelReasonFunc = std::function<void(const Error&)>;

// A child of `parent` like WithCancel's, whose cancel function names the reason. A server ends a
// handler's context with it when the call is cancelled or its deadline passes.
std::pair<Context, CancelReasonFunc> WithCancelReason(const Context& parent);
// The same with a deadline (the earlier of `deadline` and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout);

// A context like `parent` whose outgoing metadata is `md` (keys lower-cased).
Context NewOutgoingContext(const Context& parent, Metadata md);
// A context like `parent` whose outgoing metadata is the parent's plus the given pairs
// (keys lower-cased): AppendToOutgoingContext(ctx, {{"orvane-api-key", key}}).
Context AppendToOutgoingContext(const Context& parent,
                                std::initializer_list<std::pair<std::string, std::string>> kv);
// A context like `parent` whose incoming metadata is `md` (used by the server side).
Context NewIncomingContext(const Context& parent, Metadata md);

}  // namespace ovrt
