// JsonCodec: a table of types that round-trip and payloads that do not
// decode, what it refuses to encode, and messages carried through a real
// nats-server to another process and back.
#include "tavrin/nats/json.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/nats.hpp"
#include "tests/nats/codec_support.hpp"
#include "tests/nats/json_types.hpp"
#include "tests/nats/server.hpp"
#include "tests/nats/support.hpp"

namespace {

using namespace tavrin;
using tests::JsonOrder;

// JsonCase<T>: values of T that must round-trip, and payloads that must not
// decode as a T.
template <class T>
struct JsonCase;

template <>
struct JsonCase<int64_t> {
  static std::vector<int64_t> Values() { return {0, -1, 42, INT64_MAX, INT64_MIN}; }
  static std::vector<std::string> Undecodable() {
    return {"", " ", "\"7\"", "[7]", "{}", "null", "7 8", "7,", "nul", "1e999"};
  }
};

template <>
struct JsonCase<double> {
  static std::vector<double> Values() { return {0.0, -2.5, 0.1, 1e300, 5e-324, DBL_MAX, -DBL_MIN}; }
  static std::vector<std::string> Undecodable() {
    return {"", "\"1.5\"", "[1.5]", "1.5.2", "NaN", "Infinity", "null", "1e999", ".5"};
  }
};

template <>
struct JsonCase<bool> {
  static std::vector<bool> Values() { return {true, false}; }
  static std::vector<std::string> Undecodable() { return {"", "1", "\"true\"", "True", "null"}; }
};

template <>
struct JsonCase<std::string> {
  static std::vector<std::string> Values() {
    std::vector<std::string> v;
    for (const JsonOrder& o : tests::SampleJsonOrders(8)) v.push_back(o.id);
    v.push_back("");
    return v;
  }
  static std::vector<std::string> Undecodable() {
    return {
        "plain",          // not quoted
        "\"open",         // not closed
        "\"a\xff\"",      // not UTF-8
        "\"\\ud800\"",    // a lone surrogate
        "\"tab\there\"",  // a raw control character
        "7",
        "null",
        "\"a\" \"b\"",  // two values
    };
  }
};

template <>
struct JsonCase<std::vector<int32_t>> {
  static std::vector<std::vector<int32_t>> Values() {
    return {{}, {1, 2, 3}, {INT32_MIN, INT32_MAX}};
  }
  static std::vector<std::string> Undecodable() { return {"[1,", "[1,]", "[\"a\"]", "{}", "1"}; }
};

template <>
struct JsonCase<std::map<std::string, std::vector<double>>> {
  using Map = std::map<std::string, std::vector<double>>;
  static std::vector<Map> Values() {
    return {{}, {{"a", {1.5, -2}}, {"\xe6\x97\xa5\xe6\x9c\xac", {}}, {"", {0}}}};
  }
  static std::vector<std::string> Undecodable() {
    return {"{\"a\": 1}", "{\"a\": [1, \"x\"]}", "{\"a\": [1]", "{a: [1]}", "null"};
  }
};

template <>
struct JsonCase<nlohmann::json> {
  static std::vector<nlohmann::json> Values() {
    return {nlohmann::json(), nlohmann::json::object(),
            nlohmann::json::parse(R"({"a":[1,2.5,"x",null,true,{"b":{}}],"c":-7})")};
  }
  static std::vector<std::string> Undecodable() {
    return {"", "{", "[1 2]", "{\"a\":}", "\"\xff\"", "{} {}", "// comment\n1"};
  }
};

template <>
struct JsonCase<JsonOrder> {
  static std::vector<JsonOrder> Values() { return tests::SampleJsonOrders(16); }
  static std::vector<std::string> Undecodable() {
    return {
        "{}",                                                           // every field is required
        R"({"id":"a","quantity":1,"price":1,"tags":[]})",               // no stock
        R"({"id":7,"quantity":1,"price":1,"tags":[],"stock":{}})",      // id not a string
        R"({"id":"a","quantity":"1","price":1,"tags":[],"stock":{}})",  // quantity a string
        R"({"id":"a","quantity":1,"price":1,"tags":[1],"stock":{}})",   // a tag not a string
        R"({"id":"a","quantity":1,"price":1,"tags":[],"stock":{"eu":"x"}})",
        R"(["a",1,1,[],{}])",
        "null",
    };
  }
};

template <class T>
class NatsJsonCodecTypes : public ::testing::Test {};
using JsonTypes =
    ::testing::Types<int64_t, double, bool, std::string, std::vector<int32_t>,
                     std::map<std::string, std::vector<double>>, nlohmann::json, JsonOrder>;
TYPED_TEST_SUITE(NatsJsonCodecTypes, JsonTypes);

// Each value encodes to JSON text that any JSON parser reads as the value
// nlohmann::json makes of it, and decodes back to an equal value (into a
// variable that held another one).
TYPED_TEST(NatsJsonCodecTypes, ValuesRoundTripAsJsonText) {
  using T = TypeParam;
  const nats::Codec<T> c = nats::JsonCodec<T>();
  const std::vector<T> values = JsonCase<T>::Values();
  ASSERT_GE(values.size(), 2u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    std::string bytes;
    Error e = c.encode(values[i], bytes);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(nlohmann::json::parse(bytes), nlohmann::json(values[i])) << bytes;
    T back = values[(i + 1) % values.size()];
    e = c.decode(bytes, back);
    ASSERT_FALSE(e) << e.message() << " for " << bytes;
    EXPECT_TRUE(back == values[i]) << bytes;
  }
}

// Payloads that are not JSON, or JSON of another shape, are refused with a
// "json decode" error, and the variable keeps what it held.
TYPED_TEST(NatsJsonCodecTypes, OtherPayloadsDoNotDecodeAndLeaveTheMessageAlone) {
  using T = TypeParam;
  const nats::Codec<T> c = nats::JsonCodec<T>();
  const T before = JsonCase<T>::Values().back();
  for (const std::string& payload : JsonCase<T>::Undecodable()) {
    T msg = before;
    Error e = c.decode(payload, msg);
    ASSERT_TRUE(e) << "decoded: " << payload;
    EXPECT_EQ(e.message().rfind("json decode: ", 0), 0u) << e.message();
    EXPECT_TRUE(msg == before) << payload;
  }
}

// JSON text carries only UTF-8: a string that is not is an encode error (not
// the library's exception), wherever it sits in the message.
TEST(NatsJsonCodec, StringsThatAreNotUtf8AreAnEncodeError) {
  const std::string bad = "caf\xe9";  // Latin-1, not UTF-8
  struct Case {
    const char* where;
    JsonOrder order;
  };
  JsonOrder inId, inTag, inKey;
  inId.id = bad;
  inTag.tags = {"fine", bad};
  inKey.stock = {{bad, 1}};
  const Case cases[] = {{"id", inId}, {"tag", inTag}, {"stock key", inKey}};
  const nats::Codec<JsonOrder> c = nats::JsonCodec<JsonOrder>();
  for (const Case& k : cases) {
    std::string out;
    Error e = c.encode(k.order, out);
    ASSERT_TRUE(e) << k.where << " encoded as " << out;
    EXPECT_EQ(e.message().rfind("json encode: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("UTF-8"), std::string_view::npos) << e.message();
  }
  std::string out;
  EXPECT_TRUE(nats::JsonCodec<std::string>().encode(bad, out));
}

// What a conversion of the user's throws is an error too, on either side.
struct Picky {
  int v = 0;
  bool operator==(const Picky&) const = default;
};
void to_json(nlohmann::json& j, const Picky& p) {
  if (p.v < 0) throw std::invalid_argument("negative");
  j = p.v;
}
void from_json(const nlohmann::json& j, Picky& p) {
  p.v = j.get<int>();
  if (p.v > 100) throw std::out_of_range("above 100");
}

TEST(NatsJsonCodec, ExceptionsOfTheUsersConversionsBecomeErrors) {
  const nats::Codec<Picky> c = nats::JsonCodec<Picky>();
  std::string out;
  Error e = c.encode(Picky{-1}, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "json encode: negative");
  Picky p{5};
  e = c.decode("101", p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "json decode: above 100");
  EXPECT_EQ(p.v, 5);
  ASSERT_FALSE(c.decode("100", p));
  EXPECT_EQ(p.v, 100);
}

// The error says what was wrong and where, never what the payload held: a
// parse error of the library quotes the bytes it read last.
TEST(NatsJsonCodec, DecodeErrorsDoNotQuoteThePayload) {
  const nats::Codec<JsonOrder> c = nats::JsonCodec<JsonOrder>();
  for (const char* payload :
       {"{\"id\":\"s3cr3t", "{\"id\":\"s3cr3t\" x", "[\"s3cr3t\"\xff]", "s3cr3t"}) {
    JsonOrder o;
    Error e = c.decode(payload, o);
    ASSERT_TRUE(e) << payload;
    EXPECT_EQ(std::string(e.message()).find("s3cr3t"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("parse error"), std::string_view::npos) << e.message();
  }
}

// Through a real server and another process: the test exports orders as
// JSON, the peer imports them, exports each again and the test imports
// those. Between them go a payload that is not JSON (the peer counts it as
// undecodable and goes on), JSON text from a publisher that is not tavrin
// (spaced, keys in another order: the peer reads it), and an order the
// export cannot encode (reported, counted as skipped, not sent).
TEST(NatsJsonCodec, OrdersRoundTripThroughAnotherProcess) {
  tests::NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  tests::CodecPeer peer;
  ASSERT_TRUE(peer.Start("json", server.Url(), "codec.in", "codec.out",
                         (server.Dir() / "peer.err").string()));

  auto [conn, err] = nats::Connect(server.Url());
  ASSERT_FALSE(err) << err.message();
  auto back = std::make_shared<tests::Sink<JsonOrder>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] =
      nats::NewImport<JsonOrder>(conn, ctx, "codec.out", nats::JsonCodec<JsonOrder>());
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(imp.Topic()->Subscribe(tests::Sink<JsonOrder>::Into(back)));
  ASSERT_FALSE(conn.Flush(std::chrono::seconds(10)));

  auto problems = std::make_shared<tests::Problems>();
  nats::ExportOptions eo;
  eo.onError = tests::Record(problems);
  auto topic = NewSyncTopic<JsonOrder>();
  auto [exp, eerr] = nats::NewExport(conn, *topic, "codec.in", nats::JsonCodec<JsonOrder>(), eo);
  ASSERT_FALSE(eerr) << eerr.message();

  const std::vector<JsonOrder> orders = tests::SampleJsonOrders(40);
  for (std::size_t i = 0; i < 20; ++i) ASSERT_FALSE(topic->Publish(orders[i]));
  JsonOrder unsendable = orders[0];
  unsendable.id = "\xff\xfe";
  ASSERT_FALSE(topic->Publish(unsendable));
  const std::string notJson = "{\"id\": \"broken\"";
  const std::string foreign =
      "{\n  \"stock\": {\"eu\": 3},\n  \"tags\": [\"from\", \"elsewhere\"],\n"
      "  \"price\": 1.5, \"quantity\": 7, \"id\": \"foreign \\u00e9\"\n}\n";
  ASSERT_EQ(natsConnection_Publish(conn.Native(), "codec.in", notJson.data(),
                                   static_cast<int>(notJson.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_Publish(conn.Native(), "codec.in", foreign.data(),
                                   static_cast<int>(foreign.size())),
            NATS_OK);
  for (std::size_t i = 20; i < orders.size(); ++i) ASSERT_FALSE(topic->Publish(orders[i]));

  ASSERT_TRUE(
      tests::Reaches([&] { return static_cast<uint64_t>(back->size()); }, orders.size() + 1));
  ASSERT_TRUE(peer.CountReaches(&tests::CodecPeer::Counts::undecodable, 1));
  EXPECT_EQ(peer.Last().received, orders.size() + 1);
  EXPECT_EQ(peer.Last().skipped, 0u);

  // What came back: the exported orders in their order, the foreign one
  // somewhere among them (it took another path to the server).
  std::vector<JsonOrder> got = back->snapshot();
  const JsonOrder fromElsewhere{"foreign \xc3\xa9", 7, 1.5, {"from", "elsewhere"}, {{"eu", 3}}};
  auto at = std::find(got.begin(), got.end(), fromElsewhere);
  ASSERT_NE(at, got.end()) << "the foreign publisher's order did not come back";
  got.erase(at);
  EXPECT_TRUE(got == orders);

  // The peer reported the payload that was not JSON as undecodable.
  ASSERT_EQ(peer.Problems().size(), 1u);
  EXPECT_EQ(peer.Problems()[0].rfind("undecodable ", 0), 0u) << peer.Problems()[0];
  EXPECT_NE(peer.Problems()[0].find("json decode: "), std::string::npos) << peer.Problems()[0];
  // This side reported and skipped the order it could not encode.
  EXPECT_EQ(exp.Stats().skipped, 1u);
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_NE(problems->texts[0].find("json encode: "), std::string::npos) << problems->texts[0];
  EXPECT_EQ(problems->subjects[0], "codec.in");
  EXPECT_EQ(imp.Stats().undecodable, 0u);

  EXPECT_TRUE(peer.Stop());
  topic.reset();
  EXPECT_FALSE(exp.Wait());
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
}

// The example of the README and docs/nats.md, against the test's server.
TEST(NatsJsonCodec, ExampleSendsAndReadsOrders) {
  tests::NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  tests::Child example;
  ASSERT_TRUE(example.Start(
      {(std::filesystem::path(TAVRIN_NATS_EXAMPLE_DIR) / "example_nats_json").string(),
       server.Url()}));
  std::vector<std::string> lines;
  while (std::optional<std::string> line = example.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(example.Wait(), 0);
  const std::vector<std::string> want = {
      "listening", "A-1 x3", "B-2 x1", "C-3 x12", "imported 3 orders",
  };
  EXPECT_EQ(lines, want);
}

}  // namespace
