// Helpers shared by the nats tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/nats.hpp"
#include "tests/patience.hpp"

namespace tavrin::tests {

// Waits for `value()` to reach `target` while it keeps moving: gives up only
// after a whole kPatience without progress, so a slow machine (or a
// sanitizer) is never mistaken for a fault.
template <class F>
inline bool Reaches(F value, uint64_t target) {
  uint64_t last = value();
  while (last < target) {
    bool moved = Eventually([&] { return value() != last; });
    if (!moved) return false;
    last = value();
  }
  return last == target;
}

// What an error hook saw, shared with the hook (which may outlive a test
// that failed early).
struct Problems {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::size_t> sizes;
  std::vector<std::string> subjects;
  std::vector<Error> errors;
  std::size_t count(const Error& kind) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(
        errors.begin(), errors.end(), [&](const Error& e) { return kit::Is(e, kind); }));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

inline nats::ErrorHook Record(const std::shared_ptr<Problems>& p) {
  return [p](const Error& e, std::string_view subject, std::size_t size) {
    std::lock_guard lock(p->mu);
    p->errors.push_back(e);
    p->texts.emplace_back(e.message());
    p->subjects.emplace_back(subject);
    p->sizes.push_back(size);
  };
}

inline std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The native 8-byte integers in file `path`.
inline std::vector<uint64_t> ReadValues(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint64_t> v(bytes.size() / sizeof(uint64_t));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(uint64_t));
  return v;
}

}  // namespace tavrin::tests
