// The two-process example of docs/nats.md, run as its commands say, in both
// modes, against the tests' own server.
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The shell block of docs/nats.md's "Trying it", run as written after its
// first two lines (the build, and a server: the test has its own), with
// the test's server and build folder in place of the documented ones. Each
// program must say what the text says it does.
TEST(NatsExamples, DocumentedCommandsRunAsWritten) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  std::ifstream in(TAVRIN_NATS_DOC);
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t section = doc.find("## Trying it");
  ASSERT_NE(section, std::string::npos);
  std::size_t begin = doc.find("```sh\n", section);
  ASSERT_NE(begin, std::string::npos);
  begin += 6;
  std::size_t end = doc.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  std::string block = doc.substr(begin, end - begin);
  for (int skip = 0; skip < 2; ++skip) block.erase(0, block.find('\n') + 1);
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = block.find(from, at)) != std::string::npos; at += to.size()) {
      block.replace(at, from.size(), to);
    }
  };
  replaceAll("nats://127.0.0.1:4222", server.Url());
  replaceAll("build/default/",
             std::filesystem::path(TAVRIN_NATS_EXAMPLE_IMPORT).parent_path().string() + "/");
  const std::filesystem::path script = server.Dir() / "trying.sh";
  std::ofstream(script) << "set -e\ncd '" << server.Dir().string() << "'\n" << block;

  Child shell;
  ASSERT_TRUE(shell.Start({"/bin/bash", script.string()}, (server.Dir() / "trying.err").string()));
  std::vector<std::string> lines;
  while (auto line = shell.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(shell.Wait(), 0) << "the block failed";
  std::vector<std::string> want = {"exported 10 messages", "listening"};
  for (int i = 0; i < 10; ++i) want.push_back("hello " + std::to_string(i));
  want.push_back("imported 10 messages");  // the core pair, as cat shows it
  want.push_back("exported 10 messages");
  want.push_back("listening (durable)");
  for (int i = 0; i < 10; ++i) want.push_back("hello " + std::to_string(i));
  want.push_back("imported 10 messages");
  EXPECT_EQ(lines, want);
}

}  // namespace
