// Defer: a scoped exit. Runs its callback when the scope ends, however it
// ends (return, fail-now, exception); several run in reverse order of
// declaration.
//
//   auto ch = kit::Channel<int>::Make(1);
//   Defer closeCh([&] { (void)ch.Close(); });
#pragma once

#include <utility>

namespace tavrin::testing {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() noexcept(false) { fn_(); }

 private:
  F fn_;
};

}  // namespace tavrin::testing
