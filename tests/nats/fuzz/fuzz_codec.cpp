// libFuzzer target: the codecs' decoding of a received payload. A payload
// decodes or is refused with an error; what decodes encodes back to the
// same bytes. No crash, no read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrin/nats/codec.hpp"

namespace {
struct Reading {
  uint64_t id;
  double value;
  uint32_t flags;
  char unit[4];
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view bytes(copy);
  static const auto text = tavrin::nats::StringCodec();
  static const auto trivial = tavrin::nats::TrivialCodec<Reading>();
  std::string s;
  if (text.decode(bytes, s)) std::abort();  // any payload is a string
  std::string out;
  if (text.encode(s, out) || out != bytes) std::abort();
  Reading r{};
  tavrin::kit::Error e = trivial.decode(bytes, r);
  if (static_cast<bool>(e) != (size != sizeof(Reading))) std::abort();
  if (!e) {
    out.clear();
    if (trivial.encode(r, out) || out != bytes) std::abort();
  } else if (e.message().empty()) {
    std::abort();  // a refusal says why
  }
  return 0;
}
