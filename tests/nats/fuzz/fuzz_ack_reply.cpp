// libFuzzer target: the durable import's reading of a delivery's reply
// subject (bytes from the network). No crash, no read past the input; a
// result is either all zero or consistent with the subject's tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrin/nats/durable_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes: a read past it is reported by ASan.
  std::string copy(reinterpret_cast<const char*>(data), size);
  std::string_view reply(copy);
  tavrin::nats::internal::AckReply r = tavrin::nats::internal::ParseAckReply(reply);
  if (r.stream == 0) {
    if (r.consumer != 0 || r.delivered != 0) std::abort();  // refused whole
    return 0;
  }
  // Accepted: the reference reading of the same form must agree.
  if (reply.substr(0, 8) != "$JS.ACK.") std::abort();
  std::string_view rest = reply.substr(8);
  std::string_view tok[7];
  for (int i = 0; i < 7; ++i) {
    std::size_t dot = rest.find('.');
    if ((dot == std::string_view::npos) != (i == 6)) std::abort();
    tok[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  auto number = [](std::string_view t) {
    return std::strtoull(std::string(t).c_str(), nullptr, 10);
  };
  if (number(tok[2]) != r.delivered || number(tok[3]) != r.stream || number(tok[4]) != r.consumer) {
    std::abort();
  }
  if (tavrin::nats::internal::StreamSeqOfReply(reply) != r.stream) std::abort();
  return 0;
}
