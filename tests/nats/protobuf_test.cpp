// ProtobufCodec: a table of message types that round-trip and payloads that
// do not decode, what it refuses to encode, and messages carried through a
// real nats-server to another process and back.
#include "tavrin/nats/protobuf.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "tavrin/nats.hpp"
#include "tests/nats/codec_required.pb.h"
#include "tests/nats/codec_support.hpp"
#include "tests/nats/codec_test.pb.h"
#include "tests/nats/server.hpp"
#include "tests/nats/support.hpp"

namespace {

using namespace tavrin;
using google::protobuf::util::MessageDifferencer;
using tavrin::test::Order;
using tavrin::test::Receipt;

// Orders that use every kind of field: text with what a wire format must
// carry as it is (a NUL, non-ASCII UTF-8), bytes that are not text, numbers
// at their limits, maps, the nested message and both arms of the oneof.
std::vector<Order> SampleOrders(int n) {
  std::vector<Order> out;
  out.emplace_back();  // every field at its default: no bytes at all
  for (int i = 1; i < n; ++i) {
    Order o;
    o.set_id("order-" + std::to_string(i) +
             (i % 2 ? std::string("\0 nul", 5)
                    : std::string(" Gr\xc3\xbc\xc3\x9f"
                                  "e")));
    o.set_quantity(i % 3 == 0 ? INT64_MIN + i : INT64_MAX - i);
    o.set_price(i % 4 == 0 ? -0.5 : 1e300 / i);
    for (int t = 0; t < i % 4; ++t) o.add_tags("tag" + std::to_string(t));
    if (i % 2 == 0) (*o.mutable_stock())["eu"] = i;
    o.set_raw(std::string("\xff\x00\x80", 3) + std::to_string(i));
    o.set_side(i % 2 ? Order::BUY : Order::SELL);
    if (i % 3 != 0) {
      o.mutable_ship_to()->set_street(std::to_string(i) + " High Street");
      o.mutable_ship_to()->set_country("\xf0\x9f\x87\xaa\xf0\x9f\x87\xba");
    }
    if (i % 2) {
      o.set_card("4111-" + std::to_string(i));
    } else {
      o.set_voucher(i);
    }
    out.push_back(o);
  }
  return out;
}

// ProtoCase<T>: messages of T that must round-trip (at least two), and
// payloads that must not decode as a T.
template <class T>
struct ProtoCase;

template <>
struct ProtoCase<Order> {
  static std::vector<Order> Values() { return SampleOrders(12); }
  static std::vector<std::string> Undecodable() {
    return {
        std::string("\x00", 1),  // field number 0
        "\x08",                  // a varint cut short
        "\x0a\x05"
        "ab",  // a length past the end
        "\x0a\x02"
        "a\xff",  // a string field that is not UTF-8
        "\x42\x03\x0a\x05"
        "a",                                             // the nested message cut short
        "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",  // a tag of eleven bytes
        "\x0f",                                          // wire type 7 does not exist
    };
  }
};

template <>
struct ProtoCase<Receipt> {
  static std::vector<Receipt> Values() {
    Receipt a, b;
    a.set_order_id("A-1");
    a.set_total(0);
    b.set_order_id(std::string("B\0-2", 4));
    b.set_total(-7);
    b.set_note("left at the door");
    return {a, b};
  }
  static std::vector<std::string> Undecodable() {
    return {
        "",           // both required fields missing
        "\x0a\x01x",  // no total
        "\x10\x05",   // no order_id
        "\x0a\x05"
        "ab",  // cut short
    };
  }
};

template <>
struct ProtoCase<google::protobuf::Timestamp> {
  static std::vector<google::protobuf::Timestamp> Values() {
    google::protobuf::Timestamp a, b;
    a.set_seconds(1767225600);
    a.set_nanos(999999999);
    b.set_seconds(-62135596800);
    return {google::protobuf::Timestamp(), a, b};
  }
  static std::vector<std::string> Undecodable() {
    return {"\x08", std::string("\x00", 1),
            "\x0a\x05"
            "ab"};
  }
};

template <>
struct ProtoCase<google::protobuf::Struct> {
  static std::vector<google::protobuf::Struct> Values() {
    google::protobuf::Struct s;
    (*s.mutable_fields())["name"].set_string_value("tavrin");
    (*s.mutable_fields())["n"].set_number_value(2.5);
    (*s.mutable_fields())["list"].mutable_list_value()->add_values()->set_bool_value(true);
    return {google::protobuf::Struct(), s};
  }
  static std::vector<std::string> Undecodable() {
    return {
        "\x0a\x05"
        "ab",
        std::string("\x00", 1), "\x0a\x03\x0a\x01"};
  }
};

template <class T>
class NatsProtobufCodecTypes : public ::testing::Test {};
using ProtoTypes =
    ::testing::Types<Order, Receipt, google::protobuf::Timestamp, google::protobuf::Struct>;
TYPED_TEST_SUITE(NatsProtobufCodecTypes, ProtoTypes);

// Each message encodes to the library's own wire format (any peer parses
// it) and decodes back to an equal message, into a variable that held
// another one.
TYPED_TEST(NatsProtobufCodecTypes, MessagesRoundTripInTheWireFormat) {
  using T = TypeParam;
  const nats::Codec<T> c = nats::ProtobufCodec<T>();
  const std::vector<T> values = ProtoCase<T>::Values();
  ASSERT_GE(values.size(), 2u);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    std::string bytes;
    Error e = c.encode(values[i], bytes);
    ASSERT_FALSE(e) << e.message();
    T parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, values[i]));
    T back = values[(i + 1) % values.size()];
    e = c.decode(bytes, back);
    ASSERT_FALSE(e) << e.message();
    EXPECT_TRUE(MessageDifferencer::Equals(back, values[i])) << back.DebugString();
  }
}

// encode appends: what `out` held stays in front.
TYPED_TEST(NatsProtobufCodecTypes, EncodeAppendsToWhatTheStringHeld) {
  using T = TypeParam;
  const T msg = ProtoCase<T>::Values().back();
  std::string out = "head";
  ASSERT_FALSE(nats::ProtobufCodec<T>().encode(msg, out));
  EXPECT_EQ(out, "head" + msg.SerializeAsString());
}

// Bytes that are not a T (cut short, malformed, missing a required field,
// text that is not UTF-8) are refused with a "protobuf decode" error naming
// the type, and the variable keeps what it held. The library logs the
// UTF-8 case itself; the test silences it.
TYPED_TEST(NatsProtobufCodecTypes, OtherPayloadsDoNotDecodeAndLeaveTheMessageAlone) {
  using T = TypeParam;
  google::protobuf::LogSilencer quiet;
  const nats::Codec<T> c = nats::ProtobufCodec<T>();
  const T before = ProtoCase<T>::Values().back();
  for (const std::string& payload : ProtoCase<T>::Undecodable()) {
    SCOPED_TRACE(testing::PrintToString(payload));
    T msg = before;
    Error e = c.decode(payload, msg);
    ASSERT_TRUE(e) << "decoded as " << msg.DebugString();
    EXPECT_EQ(e.message().rfind("protobuf decode: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(T().GetTypeName()), std::string_view::npos) << e.message();
    EXPECT_TRUE(MessageDifferencer::Equals(msg, before));
  }
}

// A proto2 message missing a required field is an encode error naming the
// fields, with nothing appended (the library's own serializer would abort
// in a debug build, or send bytes no peer parses).
TEST(NatsProtobufCodec, MissingRequiredFieldsAreAnEncodeError) {
  const nats::Codec<Receipt> c = nats::ProtobufCodec<Receipt>();
  Receipt r;
  r.set_note("no id, no total");
  std::string out = "head";
  Error e = c.encode(r, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "protobuf encode: tavrin.test.Receipt misses required fields: order_id, total");
  EXPECT_EQ(out, "head");
  r.set_order_id("A-1");
  r.set_total(3);
  EXPECT_FALSE(c.encode(r, out));
}

// A decode error names sizes and types, never the payload's contents.
TEST(NatsProtobufCodec, DecodeErrorsDoNotQuoteThePayload) {
  Order o;
  Error e = nats::ProtobufCodec<Order>().decode("\x0a\x09s3cr3t", o);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "protobuf decode: 8 bytes are not a tavrin.test.Order");
}

bool SameOrders(const std::vector<Order>& a, const std::vector<Order>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Order& x, const Order& y) {
           return MessageDifferencer::Equals(x, y);
         });
}

// Through a real server and another process: the test exports orders, the
// peer imports them, exports each again and the test imports those. Between
// them go bytes that are not an Order and an order whose string is not
// UTF-8 (the library sends it, logging; the peer's parse refuses it): the
// peer counts both as undecodable and goes on. And an Order serialized by
// the library itself, as a publisher that is not tavrin sends it: the peer
// reads it.
TEST(NatsProtobufCodec, OrdersRoundTripThroughAnotherProcess) {
  tests::NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  tests::CodecPeer peer;
  ASSERT_TRUE(peer.Start("protobuf", server.Url(), "codec.in", "codec.out",
                         (server.Dir() / "peer.err").string()));

  auto [conn, err] = nats::Connect(server.Url());
  ASSERT_FALSE(err) << err.message();
  auto back = std::make_shared<tests::Sink<Order>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] = nats::NewImport<Order>(conn, ctx, "codec.out", nats::ProtobufCodec<Order>());
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(imp.Topic()->Subscribe(tests::Sink<Order>::Into(back)));
  ASSERT_FALSE(conn.Flush(std::chrono::seconds(10)));

  auto problems = std::make_shared<tests::Problems>();
  nats::ExportOptions eo;
  eo.onError = tests::Record(problems);
  auto topic = NewSyncTopic<Order>();
  auto [exp, eerr] = nats::NewExport(conn, *topic, "codec.in", nats::ProtobufCodec<Order>(), eo);
  ASSERT_FALSE(eerr) << eerr.message();

  const std::vector<Order> orders = SampleOrders(40);
  for (std::size_t i = 0; i < 20; ++i) ASSERT_FALSE(topic->Publish(orders[i]));
  {
    google::protobuf::LogSilencer quiet;  // the library logs the string
    Order notUtf8 = orders[1];
    notUtf8.set_id("caf\xe9");
    ASSERT_FALSE(topic->Publish(notUtf8));
  }
  Order foreign;
  foreign.set_id("from elsewhere");
  foreign.set_quantity(7);
  foreign.mutable_ship_to()->set_country("NZ");
  const std::string foreignBytes = foreign.SerializeAsString();
  const std::string garbage =
      "\x0a\x05"
      "ab";
  ASSERT_EQ(natsConnection_Publish(conn.Native(), "codec.in", garbage.data(),
                                   static_cast<int>(garbage.size())),
            NATS_OK);
  ASSERT_EQ(natsConnection_Publish(conn.Native(), "codec.in", foreignBytes.data(),
                                   static_cast<int>(foreignBytes.size())),
            NATS_OK);
  for (std::size_t i = 20; i < orders.size(); ++i) ASSERT_FALSE(topic->Publish(orders[i]));

  ASSERT_TRUE(
      tests::Reaches([&] { return static_cast<uint64_t>(back->size()); }, orders.size() + 1));
  ASSERT_TRUE(peer.CountReaches(&tests::CodecPeer::Counts::undecodable, 2));
  EXPECT_EQ(peer.Last().received, orders.size() + 1);
  EXPECT_EQ(peer.Last().skipped, 0u);

  // What came back: the exported orders in their order, the foreign one
  // somewhere among them (it took another path to the server).
  std::vector<Order> got = back->snapshot();
  auto at = std::find_if(got.begin(), got.end(),
                         [&](const Order& o) { return MessageDifferencer::Equals(o, foreign); });
  ASSERT_NE(at, got.end()) << "the foreign publisher's order did not come back";
  got.erase(at);
  EXPECT_TRUE(SameOrders(got, orders));

  ASSERT_EQ(peer.Problems().size(), 2u);
  for (const std::string& p : peer.Problems()) {
    EXPECT_EQ(p.rfind("undecodable ", 0), 0u) << p;
    EXPECT_NE(p.find("protobuf decode: "), std::string::npos) << p;
  }
  EXPECT_EQ(problems->size(), 0u);
  EXPECT_EQ(exp.Stats().skipped, 0u);

  EXPECT_TRUE(peer.Stop());
  topic.reset();
  EXPECT_FALSE(exp.Wait());
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
}

// An export of messages missing required fields reports each, counts it as
// skipped, sends nothing for it, and goes on with the next.
TEST(NatsProtobufCodec, ExportReportsAndSkipsMessagesMissingRequiredFields) {
  tests::NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, err] = nats::Connect(server.Url());
  ASSERT_FALSE(err) << err.message();
  auto back = std::make_shared<tests::Sink<Receipt>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] =
      nats::NewImport<Receipt>(conn, ctx, "codec.receipts", nats::ProtobufCodec<Receipt>());
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(imp.Topic()->Subscribe(tests::Sink<Receipt>::Into(back)));
  ASSERT_FALSE(conn.Flush(std::chrono::seconds(10)));

  auto problems = std::make_shared<tests::Problems>();
  nats::ExportOptions eo;
  eo.onError = tests::Record(problems);
  auto topic = NewSyncTopic<Receipt>();
  auto [exp, eerr] =
      nats::NewExport(conn, *topic, "codec.receipts", nats::ProtobufCodec<Receipt>(), eo);
  ASSERT_FALSE(eerr) << eerr.message();
  const std::vector<Receipt> good = ProtoCase<Receipt>::Values();
  Receipt incomplete;
  incomplete.set_total(1);
  ASSERT_FALSE(topic->Publish(good[0]));
  ASSERT_FALSE(topic->Publish(incomplete));
  ASSERT_FALSE(topic->Publish(good[1]));
  ASSERT_TRUE(tests::Reaches([&] { return static_cast<uint64_t>(back->size()); }, 2));
  std::vector<Receipt> got = back->snapshot();
  EXPECT_TRUE(MessageDifferencer::Equals(got[0], good[0]));
  EXPECT_TRUE(MessageDifferencer::Equals(got[1], good[1]));

  topic.reset();
  EXPECT_FALSE(exp.Wait());
  EXPECT_EQ(exp.Stats().sent, 2u);
  EXPECT_EQ(exp.Stats().skipped, 1u);
  ASSERT_EQ(problems->size(), 1u);
  EXPECT_EQ(problems->texts[0],
            "nats export to codec.receipts: encode: protobuf encode: tavrin.test.Receipt misses "
            "required fields: order_id");
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_EQ(imp.Stats().undecodable, 0u);
}

// The example of the README and docs/nats.md, against the test's server.
TEST(NatsProtobufCodec, ExampleSendsAndReadsOrders) {
  tests::NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  tests::Child example;
  ASSERT_TRUE(example.Start(
      {(std::filesystem::path(TAVRIN_NATS_EXAMPLE_DIR) / "example_nats_protobuf").string(),
       server.Url()}));
  std::vector<std::string> lines;
  while (std::optional<std::string> line = example.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(example.Wait(), 0);
  const std::vector<std::string> want = {"listening", "A-1 x3", "B-2 x1", "C-3 x12",
                                         "imported 3 orders"};
  EXPECT_EQ(lines, want);
}

}  // namespace
