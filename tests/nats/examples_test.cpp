// The two-process example of docs/nats.md, run as its commands say, in both
// modes, against the tests' own server.
#include <cctype>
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

TEST(NatsExamples, ExportAndImportExchangeMessagesInEveryMode) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  for (std::string mode : {"", "--later", "--durable"}) {
    SCOPED_TRACE(mode.empty() ? "core" : mode);
    // --later is the importer's only: the exporter is the same for both.
    auto args = [&](const char* program) {
      std::vector<std::string> a = {program};
      if (!mode.empty() &&
          (mode == "--durable" || std::string(program) == TAVRIN_NATS_EXAMPLE_IMPORT)) {
        a.push_back(mode);
      }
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

namespace {

// What a snippet and its file are compared on: the code without // comments
// (not those of "scheme://" URLs) and without white space.
std::string CodeOnly(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool comment = text.compare(i, 2, "//") == 0 &&
                         (i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1])));
    if (comment) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      out += text[i];
    }
    ++i;
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each block of docs/nats.md marked "<!-- snippet: in examples/FILE.cpp -->"
// is code of that example, which the tests build and run: every paragraph
// of the block (lines between blank lines) appears in the file, in order,
// as the same code (spacing and // comments may differ).
TEST(NatsExamples, DocumentedSnippetsAreTheExamplesCode) {
  const std::filesystem::path doc = TAVRIN_NATS_DOC;
  const std::filesystem::path root = doc.parent_path().parent_path();
  const std::string text = ReadFile(doc);
  const std::string marker = "<!-- snippet: in ";
  int blocks = 0;
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t nameEnd = text.find(" -->", at);
    ASSERT_NE(nameEnd, std::string::npos);
    const std::string file = text.substr(at + marker.size(), nameEnd - at - marker.size());
    SCOPED_TRACE(file);
    const std::size_t begin = text.find("```cpp\n", nameEnd);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = text.find("\n```", begin + 7);
    ASSERT_NE(end, std::string::npos);
    const std::string code = CodeOnly(ReadFile(root / file));
    ASSERT_FALSE(code.empty()) << "no file " << (root / file);
    std::string block = text.substr(begin + 7, end - begin - 7) + "\n\n";
    std::size_t from = 0;
    for (std::size_t p = 0, q; (q = block.find("\n\n", p)) != std::string::npos; p = q + 2) {
      const std::string paragraph = CodeOnly(block.substr(p, q - p));
      if (paragraph.empty()) continue;
      const std::size_t found = code.find(paragraph, from);
      EXPECT_NE(found, std::string::npos) << "not in the file, in this order:\n"
                                          << block.substr(p, q - p);
      if (found != std::string::npos) from = found + paragraph.size();
    }
    ++blocks;
  }
  EXPECT_GE(blocks, 2) << "the import section's snippets are gone";
}

}  // namespace
