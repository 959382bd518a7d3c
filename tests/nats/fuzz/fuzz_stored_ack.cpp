// libFuzzer target: the durable export's reading of the server's answer to
// a publish (its reply subject and body, bytes from the network). The first
// input byte splits the rest into subject and body. No crash, no read past
// the input; an accepted answer names a number its subject really carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrin/nats/durable_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = data[0] % size;
  std::string subject(reinterpret_cast<const char*>(data + 1), split > 0 ? split - 1 : 0);
  std::string body(reinterpret_cast<const char*>(data + 1 + subject.size()),
                   size - 1 - subject.size());
  constexpr std::string_view kPrefix = "_INBOX.x.";
  uint64_t seq = tavrin::nats::internal::StoredAck(subject, kPrefix, body);
  if (seq == 0) return 0;
  if (subject.rfind(kPrefix, 0) != 0) std::abort();
  if (std::to_string(seq) != subject.substr(kPrefix.size())) std::abort();
  if (body.find("\"error\"") != std::string::npos) std::abort();
  return 0;
}
