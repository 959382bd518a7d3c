// JsonCodec: messages as JSON text, for any type nlohmann::json converts
// both ways. An optional component of its own (CMake: find_package(tavrin
// COMPONENTS nats_json), target tavrin::nats_json), built where nlohmann's
// JSON library is found; it brings tavrin::nats with it.
//
//   struct Order {
//     std::string id;
//     int64_t quantity = 0;
//     NLOHMANN_DEFINE_TYPE_INTRUSIVE(Order, id, quantity)
//   };
//   auto [exp, err] = nats::NewExport(conn, *orders, "orders.eu", nats::JsonCodec<Order>());
//   auto [imp, e2] = nats::NewImport<Order>(conn, ctx, "orders.*", nats::JsonCodec<Order>());
//
// The type converts the way nlohmann::json converts it: its to_json and
// from_json (the NLOHMANN_DEFINE_TYPE_* macros write them), an
// adl_serializer specialisation, or the library's own conversions of
// numbers, strings, containers, maps and nlohmann::json itself.
//
// What it guarantees:
//  - encode appends compact JSON text (json::dump(), no spaces); any peer
//    with a JSON parser reads it. A message whose to_json throws, or that
//    holds a string that is not valid UTF-8 (which JSON text cannot carry),
//    is an error, not an exception: the export reports and counts it, and
//    goes on.
//  - decode accepts exactly one JSON value (surrounding white space allowed,
//    nothing else after it) that converts to T. Anything else is an error,
//    and `msg` is left as it was: the import reports ErrUndecodable, counts
//    the payload and goes on. The error says what was wrong and where, never
//    the payload's contents.
//  - Neither throws: what nlohmann::json or a conversion throws (any
//    std::exception) becomes the error.
//  - A double that is NaN or infinite is written as null (nlohmann::json's
//    choice: JSON has no such numbers), which a double does not decode
//    from; keep such values out of JSON messages.
//
// Allocates: a json value per message, and the text (encode) or the
// decoded T (decode). Keeps no state: one codec may serve any number of
// exports and imports.
#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavrin/kit/error.hpp"
#include "tavrin/nats/codec.hpp"

namespace tavrin::nats {

// JsonConvertible: T converts to nlohmann::json and back.
template <class T>
concept JsonConvertible = requires(const T& msg, const nlohmann::json& j) {
  nlohmann::json(msg);
  { j.template get<T>() } -> std::convertible_to<T>;
};

namespace internal {

// The text of a JSON library exception without the payload bytes it may
// quote (a parse error ends with "; last read: '...'", up to a whole
// string of the message).
inline std::string JsonWhat(const std::exception& e) {
  std::string_view what = e.what();
  if (std::size_t at = what.find("; last read:"); at != std::string_view::npos) {
    what = what.substr(0, at);
  }
  return std::string(what);
}

}  // namespace internal

// JsonCodec returns a codec of T as JSON text (see the header comment).
// Thread-safe: the codec keeps no state.
template <class T>
[[nodiscard]] Codec<T> JsonCodec() {
  if constexpr (!JsonConvertible<T>) {
    static_assert(JsonConvertible<T>,
                  "tavrin: JsonCodec<T> needs a T that nlohmann::json converts both ways "
                  "(to_json and from_json, e.g. NLOHMANN_DEFINE_TYPE_INTRUSIVE)");
    return {};
  } else {
    return {[](const T& msg, std::string& out) -> kit::Error {
              try {
                const nlohmann::json j(msg);
                std::string text = j.dump();
                if (out.empty()) {
                  out = std::move(text);
                } else {
                  out.append(text);
                }
                return kit::Error();
              } catch (const std::exception& e) {
                return kit::Errorf("json encode: %s", internal::JsonWhat(e));
              }
            },
            [](std::string_view bytes, T& msg) -> kit::Error {
              try {
                const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end());
                T value = j.template get<T>();
                msg = std::move(value);
                return kit::Error();
              } catch (const std::exception& e) {
                return kit::Errorf("json decode: %s", internal::JsonWhat(e));
              }
            }};
  }
}

}  // namespace tavrin::nats
