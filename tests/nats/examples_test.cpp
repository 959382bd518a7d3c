// The two-process example of docs/nats.md, run as its commands say, in both
// modes, against the tests' own server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/nats/server.hpp"

namespace {

using tavrin::tests::Child;
using tavrin::tests::NatsServer;

TEST(NatsExamples, ExportAndImportExchangeMessagesInBothModes) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  for (std::string mode : {"", "--durable"}) {
    SCOPED_TRACE(mode.empty() ? "core" : "durable");
    auto args = [&](const char* program) {
      std::vector<std::string> a = {program};
      if (!mode.empty()) a.push_back(mode);
      a.push_back(server.Url());
      a.push_back("20");
      return a;
    };
    Child importer;
    ASSERT_TRUE(importer.Start(args(TAVRIN_NATS_EXAMPLE_IMPORT)));
    auto first = importer.ReadLine();
    ASSERT_TRUE(first && first->rfind("listening", 0) == 0) << first.value_or("(nothing)");

    Child exporter;
    ASSERT_TRUE(exporter.Start(args(TAVRIN_NATS_EXAMPLE_EXPORT)));
    EXPECT_TRUE(exporter.ReadUntil("exported 20 messages"));
    EXPECT_EQ(exporter.Wait(), 0);

    for (int i = 0; i < 20; ++i) {
      auto line = importer.ReadLine();
      ASSERT_TRUE(line) << "message " << i << " never arrived";
      EXPECT_EQ(*line, "hello " + std::to_string(i));
    }
    EXPECT_TRUE(importer.ReadUntil("imported 20 messages"));
    EXPECT_EQ(importer.Wait(), 0);
  }
}

}  // namespace
