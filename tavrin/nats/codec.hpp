// Codecs: how the bridge turns a message into bytes and back. Part of the
// optional tavrin::nats component.
//
//   nats::Codec<std::string> text = nats::StringCodec();
//   nats::Codec<Reading> raw = nats::TrivialCodec<Reading>();   // same machine kind only
//   nats::Codec<Order> mine{encodeOrder, decodeOrder};
//
// A codec is a pair of functions. `encode` appends the bytes of a message to
// `out` (which it receives empty) and returns none, or an error to skip the
// message; `decode` makes a message from `bytes` and returns none, or an
// error when the bytes are not a message (the import then reports
// ErrUndecodable with the subject and size, counts it and goes on). Both are
// called from one thread at a time per export or import, so they may keep
// state without a lock. Codecs must not throw.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tavrin/kit/error.hpp"

namespace tavrin::nats {

template <class T>
struct Codec {
  std::function<kit::Error(const T& msg, std::string& out)> encode;
  std::function<kit::Error(std::string_view bytes, T& msg)> decode;
};

// StringCodec: a std::string travels as its bytes, unchanged. Any payload
// decodes.
[[nodiscard]] inline Codec<std::string> StringCodec() {
  return {[](const std::string& msg, std::string& out) {
            out.append(msg);
            return kit::Error();
          },
          [](std::string_view bytes, std::string& msg) {
            msg.assign(bytes);
            return kit::Error();
          }};
}

// TrivialCodec: a trivially copyable T travels as its object
// representation, sizeof(T) bytes. Only for peers built for the same kind of
// machine and with the same definition of T (byte order, padding, sizes
// differ elsewhere): use your own codec across architectures. A payload of
// any other size does not decode.
template <class T>
[[nodiscard]] Codec<T> TrivialCodec() {
  static_assert(std::is_trivially_copyable_v<T>, "TrivialCodec needs a trivially copyable type");
  return {[](const T& msg, std::string& out) {
            out.append(reinterpret_cast<const char*>(&msg), sizeof(T));
            return kit::Error();
          },
          [](std::string_view bytes, T& msg) {
            if (bytes.size() != sizeof(T)) {
              return kit::Errorf("%zu bytes, not %zu", bytes.size(), sizeof(T));
            }
            std::memcpy(&msg, bytes.data(), sizeof(T));
            return kit::Error();
          }};
}

}  // namespace tavrin::nats
