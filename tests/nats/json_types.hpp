// The message types of the JSON codec tests, shared by the tests and the
// other process (codec_peer.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::tests {

// A message of the kind JSON users send: strings, numbers, a list, a map.
struct JsonOrder {
  std::string id;
  int64_t quantity = 0;
  double price = 0;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> stock;
  bool operator==(const JsonOrder&) const = default;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(JsonOrder, id, quantity, price, tags, stock)
};

// Orders whose strings hold what JSON text must escape or carry as UTF-8:
// quotes, backslashes, control characters, a NUL, non-ASCII letters,
// characters outside the basic plane; and numbers at their limits.
inline std::vector<JsonOrder> SampleJsonOrders(int n) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "tab\tnewline\ncarriage\r",
      std::string("nul\0inside", 10),
      "\x01\x1f control",
      "Gr\xc3\xbc\xc3\x9f"
      "e, \xe6\x97\xa5\xe6\x9c\xac",  // "Grüße, 日本"
      "\xf0\x9f\x93\xa6 parcel",      // U+1F4E6
  };
  const std::vector<double> prices = {0.0, -2.5, 0.1, 1e300, 5e-324, 123456789.125};
  std::vector<JsonOrder> out;
  for (int i = 0; i < n; ++i) {
    JsonOrder o;
    const auto k = static_cast<std::size_t>(i);
    o.id = "order-" + std::to_string(i) + ":" + texts[k % texts.size()];
    o.quantity = (i % 3 == 0) ? INT64_MAX - i : (i % 3 == 1 ? INT64_MIN + i : i);
    o.price = prices[k % prices.size()];
    for (std::size_t t = 0; t < k % 4; ++t) o.tags.push_back(texts[(k + t) % texts.size()]);
    if (i % 2 == 0) o.stock = {{"eu", i}, {texts[k % texts.size()], -i}};
    out.push_back(o);
  }
  return out;
}

}  // namespace tavrin::tests
