// Must not compile: each codec says, in tavrin's own words, what type it
// needs. CASE 0: JsonCodec of a type nlohmann::json does not convert.
// CASE 1: ProtobufCodec of a type that is not a generated message.
#if CASE == 0
#include "tavrin/nats/json.hpp"
#else
#include "tavrin/nats/protobuf.hpp"
#endif

struct Plain {
  int v = 0;
};

int main() {
#if CASE == 0
  auto codec = tavrin::nats::JsonCodec<Plain>();
#else
  auto codec = tavrin::nats::ProtobufCodec<Plain>();
#endif
  return codec.encode ? 0 : 1;
}
