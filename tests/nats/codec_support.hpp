// The codec tests' other process (tavrin_nats_codec_peer, codec_peer.cpp),
// driven through its standard input and output.
//
//   tests::CodecPeer peer;
//   ASSERT_TRUE(peer.Start("json", server.Url(), "codec.in", "codec.out", errPath));
//   ... publish to codec.in, read what comes back on codec.out ...
//   EXPECT_TRUE(peer.CountReaches(&CodecPeer::Counts::undecodable, 1));
//   EXPECT_TRUE(peer.Stop());
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/nats/server.hpp"
#include "tests/patience.hpp"

namespace tavrin::tests {

class CodecPeer {
 public:
  struct Counts {
    uint64_t received = 0;     // the peer's import decoded and published
    uint64_t undecodable = 0;  // the peer's import counted as ErrUndecodable
    uint64_t skipped = 0;      // the peer's export did not encode
  };

  // Starts the peer echoing IN to OUT with `codec` ("json", "protobuf") and
  // waits until it says its subscription is in place. Its standard error
  // (where the protobuf library logs) goes to `errPath`.
  bool Start(const std::string& codec, const std::string& url, const std::string& in,
             const std::string& out, const std::string& errPath) {
    if (!child_.Start({TAVRIN_NATS_CODEC_PEER, "echo", codec, url, in, out}, errPath)) {
      return false;
    }
    return readUntil("ready").has_value();
  }

  // The peer's counts, or none if it did not answer in time.
  std::optional<Counts> Count() {
    if (!child_.WriteLine("count")) return std::nullopt;
    std::optional<std::string> line = readUntil("count ");
    if (!line) return std::nullopt;
    unsigned long long r = 0, u = 0, s = 0;
    if (std::sscanf(line->c_str(), "count received %llu undecodable %llu skipped %llu", &r, &u,
                    &s) != 3) {
      return std::nullopt;
    }
    return Counts{r, u, s};
  }

  // Asks for the counts until `field` of them equals `want` (bounded by
  // kPatience); false if it never did.
  bool CountReaches(uint64_t Counts::*field, uint64_t want) {
    return Eventually([&] {
      std::optional<Counts> c = Count();
      if (c) last_ = *c;
      return c && (*c).*field == want;
    });
  }

  // The counts of the last answer.
  const Counts& Last() const noexcept { return last_; }

  // The "problem" lines the peer printed so far (without "problem ").
  const std::vector<std::string>& Problems() const noexcept { return problems_; }

  // Ends the import and the export; true if the peer said "done" and exited 0.
  bool Stop() {
    if (!child_.WriteLine("stop")) return false;
    const bool done = readUntil("done").has_value();
    return child_.Wait() == 0 && done;
  }

 private:
  // Reads lines until one starts with `prefix`, keeping the problems met on
  // the way; that line, or none at the end of the output or of kPatience.
  std::optional<std::string> readUntil(const std::string& prefix) {
    while (std::optional<std::string> line = child_.ReadLine()) {
      if (line->rfind("problem ", 0) == 0) {
        problems_.push_back(line->substr(8));
        continue;
      }
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  Child child_;
  Counts last_;
  std::vector<std::string> problems_;
};

}  // namespace tavrin::tests
