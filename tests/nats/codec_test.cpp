// The parts of the bridge that need no server: subject rules, codecs and
// the redaction of credentials in URLs.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tavrin/nats.hpp"

namespace {

using namespace tavrin;

TEST(NatsSubjects, PublishAndSubscribeRules) {
  struct Case {
    const char* subject;
    bool publish;    // valid to publish to
    bool subscribe;  // valid to subscribe to
  };
  const Case cases[] = {
      {"orders", true, true},
      {"orders.new.eu", true, true},
      {"a-b_c.9", true, true},
      {"orders.*", false, true},
      {"orders.*.eu", false, true},
      {"orders.>", false, true},
      {">", false, true},
      {"*", false, true},
      {"orders.>.eu", false, false},  // ">" only as the last token
      {"orders.n*", false, false},    // a wildcard is a whole token
      {"orders.>x", false, false},
      {"", false, false},
      {"orders..new", false, false},
      {".orders", false, false},
      {"orders.", false, false},
      {"orders new", false, false},
      {"orders\tnew", false, false},
      {"orders\nnew", false, false},
  };
  for (const Case& c : cases) {
    Error p = nats::CheckPublishSubject(c.subject);
    Error s = nats::CheckSubscribeSubject(c.subject);
    EXPECT_EQ(!p, c.publish) << "publish \"" << c.subject << "\"";
    EXPECT_EQ(!s, c.subscribe) << "subscribe \"" << c.subject << "\"";
    EXPECT_TRUE(!p || kit::Is(p, nats::ErrBadSubject)) << p.message();
    EXPECT_TRUE(!s || kit::Is(s, nats::ErrBadSubject)) << s.message();
  }
  EXPECT_FALSE(nats::CheckQueueGroup("workers"));
  EXPECT_TRUE(kit::Is(nats::CheckQueueGroup(""), nats::ErrBadSubject));
  EXPECT_TRUE(kit::Is(nats::CheckQueueGroup("two words"), nats::ErrBadSubject));
}

TEST(NatsCodecs, StringRoundTripsAnyBytes) {
  nats::Codec<std::string> c = nats::StringCodec();
  for (std::string msg : {std::string(), std::string("hello"), std::string("a\0b\xff", 4)}) {
    std::string bytes;
    ASSERT_FALSE(c.encode(msg, bytes));
    EXPECT_EQ(bytes, msg);
    std::string back = "stale";
    ASSERT_FALSE(c.decode(bytes, back));
    EXPECT_EQ(back, msg);
  }
}

TEST(NatsCodecs, TrivialRoundTripsAndRefusesOtherSizes) {
  struct Reading {
    int32_t sensor;
    double value;
  };
  nats::Codec<Reading> c = nats::TrivialCodec<Reading>();
  std::string bytes;
  ASSERT_FALSE(c.encode(Reading{7, -2.5}, bytes));
  EXPECT_EQ(bytes.size(), sizeof(Reading));
  Reading back{};
  ASSERT_FALSE(c.decode(bytes, back));
  EXPECT_EQ(back.sensor, 7);
  EXPECT_EQ(back.value, -2.5);
  for (std::size_t n : {std::size_t{0}, sizeof(Reading) - 1, sizeof(Reading) + 1}) {
    Reading r{1, 1.0};
    Error e = c.decode(std::string(n, 'x'), r);
    EXPECT_TRUE(e) << n << " bytes decoded";
    EXPECT_EQ(r.sensor, 1) << "a refused payload must leave the message alone";
  }
}

TEST(NatsConnectionText, UrlUserInformationIsRedacted) {
  struct Case {
    const char* url;
    const char* redacted;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://bob:s3cret@host:4222", "nats://***@host:4222"},
      {"nats://t0ken@host", "nats://***@host"},
      {"nats://a:b@h1:1,nats://h2:2,tls://c:d@h3", "nats://***@h1:1,nats://h2:2,tls://***@h3"},
      {"u:p@host:4222", "***@host:4222"},
  };
  for (const Case& c : cases) EXPECT_EQ(nats::internal::RedactURL(c.url), c.redacted);
}

}  // namespace
