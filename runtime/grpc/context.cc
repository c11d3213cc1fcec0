#include "runtime/grpc/context.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace ovrt {

const Error& ContextCanceled() {
  static constexpr ConstantErrorValue text("context canceled");
  static constexpr Error err(text);
  return err;
}

const Error& ContextDeadlineExceeded() {
  static constexpr ConstantErrorValue text("context deadline exceeded");
  static constexpr Error err(text);
  return err;
}

namespace internal {

// The cancellation state shared by a cancellable context and the contexts derived from it by
// value (metadata); children made by WithCancel have their own state, linked to the parent's by a
// callback.
struct CancelState {
  std::mutex mu;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<CancelState> parent;  // while linked: our callback's id there is parent_id
  uint64_t parent_id = 0;

  ~CancelState() {
    // A child dropped without being cancelled leaves no registration behind in its parent.
    if (parent && parent_id != 0) parent->Remove(parent_id);
  }

  Error Get() {
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    std::shared_ptr<CancelState> p;
    uint64_t pid = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      p = std::move(parent);
      pid = parent_id;
    }
    for (auto& [id, fn] : run) fn();
    if (p && pid != 0) p->Remove(pid);
  }

  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Remove(uint64_t id) {
    std::function<void()> drop;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      drop = std::move(it->second);
      callbacks.erase(it);
    }
  }
};

}  // namespace internal

namespace {

// Shared by every context made without metadata. Never destroyed: a context may be made, copied
// or destroyed on a thread that runs on through the process's exit (a key supply's caller, say).
const std::shared_ptr<const Metadata>& EmptyMetadata() {
  static const NoDestructor<std::shared_ptr<const Metadata>> md(std::make_shared<const Metadata>());
  return *md;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Context::Context() : outgoing_(EmptyMetadata()), incoming_(EmptyMetadata()) {}

Error Context::Err() const {
  if (cancel_) {
    if (Error e = cancel_->Get()) return e;
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    // Make the reason stick and end what waits on the context.
    if (cancel_) {
      cancel_->Cancel(ContextDeadlineExceeded());
      return cancel_->Get();
    }
    return ContextDeadlineExceeded();
  }
  return nullptr;
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!cancel_) return 0;
  return cancel_->Add(std::move(fn));
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (cancel_ && id != 0) cancel_->Remove(id);
}

std::pair<Context, CancelReasonFunc> WithCancelReason(const Context& parent) {
  Context child = parent;
  auto state = std::make_shared<internal::CancelState>();
  child.cancel_ = state;
  if (parent.cancel_) {
    std::weak_ptr<internal::CancelState> weak_child = state;
    std::weak_ptr<internal::CancelState> weak_parent = parent.cancel_;
    // Link before registering, so that a parent cancelled in between still reaches the child.
    uint64_t id = parent.cancel_->Add([weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (c) c->Cancel(p ? p->Get() : ContextCanceled());
    });
    if (id != 0) {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->err) {
        state->parent = parent.cancel_;
        state->parent_id = id;
      } else {
        // Cancelled already (by the parent's callback racing us): drop the registration.
        parent.cancel_->Remove(id);
      }
    }
  }
  CancelReasonFunc cancel = [state](const Error& why) { state->Cancel(why ? why : ContextCanceled()); };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [child, cancel] = WithCancelReason(parent);
  return {std::move(child), [cancel = std::move(cancel)] { cancel(ContextCanceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  // A deadline in the past ends the context at once: Err() is called for that, not for its value.
  IgnoreError(child.Err());
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent,
                      Context::Clock::now() +
                          std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

Context NewOutgoingContext(const Context& parent, Metadata md) {
  Metadata lowered;
  for (auto& [k, v] : md) lowered.emplace(Lower(k), std::move(v));
  Context c = parent;
  c.outgoing_ = std::make_shared<const Metadata>(std::move(lowered));
  return c;
}

Context AppendToOutgoingContext(const Context& parent,
                                std::initializer_list<std::pair<std::string, std::string>> kv) {
  Metadata md = parent.OutgoingMetadata();
  for (const auto& [k, v] : kv) md.emplace(Lower(k), v);
  Context c = parent;
  c.outgoing_ = std::make_shared<const Metadata>(std::move(md));
  return c;
}

Context NewIncomingContext(const Context& parent, Metadata md) {
  Context c = parent;
  c.incoming_ = std::make_shared<const Metadata>(std::move(md));
  return c;
}

}  // namespace ovrt
