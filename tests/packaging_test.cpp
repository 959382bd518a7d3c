// Installs this build tree into a fresh prefix and checks what lands there:
// every library header, byte for byte, and nothing else under include/ (no
// test support, no sources); exactly the package files find_package and
// pkg-config need, declaring tavrin::tavrin with its usage requirements; the
// licence.
//
// The expected header set is worked out here from the source tree, not taken
// from CMake, so a header missing from the build's list is caught.
#include <stdlib.h>  // mkdtemp

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// Whether the optional nats, nats_json, nats_protobuf, prometheus and asio
// components were built, and so installed.
#ifndef TAVRIN_NATS_COMPONENT
#define TAVRIN_NATS_COMPONENT 0
#endif
#ifndef TAVRIN_NATS_JSON_COMPONENT
#define TAVRIN_NATS_JSON_COMPONENT 0
#endif
#ifndef TAVRIN_NATS_PROTOBUF_COMPONENT
#define TAVRIN_NATS_PROTOBUF_COMPONENT 0
#endif
#ifndef TAVRIN_PROMETHEUS_COMPONENT
#define TAVRIN_PROMETHEUS_COMPONENT 0
#endif
#ifndef TAVRIN_ASIO_COMPONENT
#define TAVRIN_ASIO_COMPONENT 0
#endif

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, because an iterator on a failed stream
// equals the end iterator. Tests that look for a text in a missing file therefore fail on the
// lookup and do not throw.
std::string ReadFile(const fs::path& p) {
  // Binary mode turns off newline translation, which the byte-for-byte comparisons depend on.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Paths, relative to `root` in generic form, of the regular files under it.
std::set<std::string> FilesUnder(const fs::path& root) {
  std::set<std::string> out;
  // Constructing the directory iterator on a missing path would throw. An empty set lets the
  // caller's comparison report what is absent instead.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories themselves are left out, so an empty one goes unnoticed. With root /s/tavrin,
    // the entry /s/tavrin/kit/error.hpp becomes "kit/error.hpp"; forward slashes keep it
    // comparable with the literals in the tests.
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the count to the length of `s`, so a string shorter than the prefix compares
  // unequal without a size check.
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for a shorter `s` the unsigned subtraction would wrap and
  // substr would throw out_of_range.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Makes `s` a single shell word. Everything between single quotes is literal to the shell except
// the quote itself, so each one closes the string, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The library's headers as the source tree has them (every file below
// tavrin/, relative to the include root), plus the generated version header;
// the nats component's (tavrin/nats.hpp, tavrin/nats/), its codec
// components' (tavrin/nats/json.hpp, tavrin/nats/protobuf.hpp), the
// prometheus component's (tavrin/prometheus.hpp) and the asio component's
// (tavrin/asio.hpp) only when each is built.
std::set<std::string> SourceHeaders() {
  std::set<std::string> out = {"tavrin/version.hpp"};
  for (const std::string& f : FilesUnder(fs::path(TAVRIN_SOURCE_DIR) / "tavrin")) {
    // Names here are relative to tavrin/, so they lack that prefix until the insert below puts it
    // back. The slash in "nats/" limits the match to that directory; a sibling file such as
    // "natsx.hpp" would not count.
    const bool nats = f == "nats.hpp" || StartsWith(f, "nats/");
    const bool prometheus = f == "prometheus.hpp";
    const bool asio = f == "asio.hpp";
    // This drops everything under nats/ when the component is off, so the two codec checks that
    // follow matter only when it is on.
    if (nats && !TAVRIN_NATS_COMPONENT) continue;
    if (f == "nats/json.hpp" && !TAVRIN_NATS_JSON_COMPONENT) continue;
    if (f == "nats/protobuf.hpp" && !TAVRIN_NATS_PROTOBUF_COMPONENT) continue;
    if (prometheus && !TAVRIN_PROMETHEUS_COMPONENT) continue;
    if (asio && !TAVRIN_ASIO_COMPONENT) continue;
    out.insert("tavrin/" + f);
  }
  return out;
}

// Where the build tree or the source tree keeps header `h`.
fs::path HeaderSource(const std::string& h) {
  // The version header is generated into the build tree's include/ directory; the rest map
  // straight onto the source tree, so "tavrin/kit/error.hpp" is read from
  // TAVRIN_SOURCE_DIR/tavrin/kit/error.hpp.
  if (h == "tavrin/version.hpp") return fs::path(TAVRIN_BINARY_DIR) / "include" / h;
  return fs::path(TAVRIN_SOURCE_DIR) / h;
}

// Runs the install once for the whole suite and shares the result through static members, which
// the tests only read. SetUpTestSuite records how far it got in scratch_ and status_, and SetUp
// turns that into a skip or a failure before each test body.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TAVRIN_INSTALL_RULES) return;
    // mkdtemp requires the name to end in XXXXXX and overwrites those characters in place, hence a
    // mutable string. The unique result keeps concurrent runs out of each other's prefix.
    std::string tmpl = (fs::temp_directory_path() / "tavrin-install-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;  // SetUp reports it.
    // Set only once the directory exists, so a non-empty scratch_ tells SetUp and
    // TearDownTestSuite that there is one to use and remove.
    scratch_ = tmpl;
    prefix_ = scratch_ / "prefix";
    // The log sits beside the prefix, not inside it, or the walk over prefix_ would report it as
    // an unexpected install.
    log_ = scratch_ / "install.log";
    // --prefix overrides the prefix the build tree was configured with, so nothing depends on that
    // one. Output goes to the log first and 2>&1 follows, so that errors land in the same file,
    // which SetUp prints on failure.
    const std::string cmd =
        ShellQuote(TAVRIN_CMAKE_COMMAND) + " --install " + ShellQuote(TAVRIN_BINARY_DIR) +
        " --prefix " + ShellQuote(prefix_.string()) + " >" + ShellQuote(log_.string()) + " 2>&1";
    // The value is the raw status from system, not an exit code; zero means the command ran and
    // succeeded.
    status_ = std::system(cmd.c_str());
  }

  static void TearDownTestSuite() {
    if (!scratch_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed cleanup from throwing out of the teardown.
      fs::remove_all(scratch_, ec);
    }
  }

  void SetUp() override {
    // This check must precede the next one: with the install rules off no scratch directory is
    // made, and the suite would fail where it should skip.
    if (!TAVRIN_INSTALL_RULES) GTEST_SKIP() << "configured with TAVRIN_INSTALL=OFF";
    ASSERT_FALSE(scratch_.empty()) << "could not make a scratch directory";
    ASSERT_EQ(status_, 0) << "cmake --install failed:\n" << ReadFile(log_);
  }

  // The configured directories have to be relative, since joining an absolute path with / would
  // discard prefix_.
  static fs::path Include() { return prefix_ / TAVRIN_INSTALL_INCLUDEDIR; }
  static fs::path CMakeDir() { return prefix_ / TAVRIN_INSTALL_CMAKEDIR; }

  static inline fs::path scratch_;
  static inline fs::path prefix_;
  static inline fs::path log_;
  // Starts non-zero so that an install that never ran cannot pass for a successful one.
  static inline int status_ = -1;
};

TEST_F(InstalledTree, InstallsExactlyTheLibraryHeadersUnchanged) {
  const std::set<std::string> expected = SourceHeaders();
  // The version header is in the set even when the walk finds nothing, so a non-empty set proves
  // little. A header known to exist shows that the walk reached the source tree.
  ASSERT_TRUE(expected.count("tavrin/kit/error.hpp")) << "source walk found no headers";

  const std::set<std::string> installed = FilesUnder(Include());
  EXPECT_EQ(installed, expected);
  // The walk in SourceHeaders does not filter by extension, so a non-header below tavrin/ is
  // expected too. It fails either way: in the set comparison if it was not installed, here if it
  // was.
  for (const std::string& h : installed) {
    EXPECT_TRUE(EndsWith(h, ".hpp")) << "not a header: " << h;
  }
  for (const std::string& h : expected) {
    if (!installed.count(h)) continue;  // Reported above.
    EXPECT_EQ(ReadFile(Include() / h), ReadFile(HeaderSource(h)))
        << "installed copy differs: " << h;
  }
}

TEST_F(InstalledTree, InstallsOnlyHeadersPackageFilesAndTheLicence) {
  // The comparison below is for the exact set, so a new package file must be listed here, under
  // the flag of the component that installs it.
  std::set<std::string> expected = {
      "tavrinConfig.cmake",
      "tavrinConfigVersion.cmake",
      "tavrinTargets.cmake",
  };
  if (TAVRIN_NATS_COMPONENT) {
    expected.insert({"tavrinNatsTargets.cmake", "tavrinNatsClient.cmake", "tavrinNatsProbe.cmake"});
  }
  if (TAVRIN_NATS_JSON_COMPONENT) {
    expected.insert({"tavrinNatsJsonTargets.cmake", "tavrinJsonLibrary.cmake"});
  }
  if (TAVRIN_NATS_PROTOBUF_COMPONENT) {
    expected.insert({"tavrinNatsProtobufTargets.cmake", "tavrinProtobufLibrary.cmake"});
  }
  if (TAVRIN_PROMETHEUS_COMPONENT) {
    expected.insert({"tavrinPrometheusTargets.cmake", "tavrinPrometheusClient.cmake"});
  }
  if (TAVRIN_ASIO_COMPONENT) {
    expected.insert({"tavrinAsioTargets.cmake", "tavrinAsioLibrary.cmake"});
  }
  EXPECT_EQ(FilesUnder(CMakeDir()), expected);
  EXPECT_EQ(FilesUnder(prefix_ / TAVRIN_INSTALL_PKGCONFIGDIR), std::set<std::string>{"tavrin.pc"});
  EXPECT_EQ(ReadFile(prefix_ / TAVRIN_INSTALL_DOCDIR / "LICENSE"),
            ReadFile(fs::path(TAVRIN_SOURCE_DIR) / "LICENSE"));

  // The trailing slash makes each prefix match a whole directory name: "include/" accepts
  // "include/a.hpp" but not "include2/a.hpp".
  const std::string inc = fs::path(TAVRIN_INSTALL_INCLUDEDIR).generic_string() + "/";
  const std::string cmk = fs::path(TAVRIN_INSTALL_CMAKEDIR).generic_string() + "/";
  const std::string pc = fs::path(TAVRIN_INSTALL_PKGCONFIGDIR).generic_string() + "/";
  const std::string doc = fs::path(TAVRIN_INSTALL_DOCDIR).generic_string() + "/";
  // The checks above look inside known directories; this one walks the whole prefix to catch a
  // file installed anywhere else.
  for (const std::string& f : FilesUnder(prefix_)) {
    EXPECT_TRUE(StartsWith(f, inc) || StartsWith(f, cmk) || StartsWith(f, pc) || StartsWith(f, doc))
        << "unexpected install: " << f;
  }
}

TEST_F(InstalledTree, PkgConfigFileNamesThePrefixAndTheVersion) {
  const std::string pc = ReadFile(prefix_ / TAVRIN_INSTALL_PKGCONFIGDIR / "tavrin.pc");
  EXPECT_NE(pc.find(std::string("Version: ") + TAVRIN_VERSION), std::string::npos) << pc;
  EXPECT_NE(pc.find("Cflags: -I${includedir} -pthread\n"), std::string::npos) << pc;
  // The standard is the consumer's to pass: a -std= here would replace a
  // newer one given before it. The lowest one is stated as a variable.
  const std::size_t cflags = pc.find("\nCflags:");
  // Fatal, because npos + 1 wraps to 0 and the substring below would then start at the top of the
  // file.
  ASSERT_NE(cflags, std::string::npos) << pc;
  // `cflags` is the position of the newline before the line. With it at 10 and the next newline at
  // 50, this takes 39 characters from 11 to 49, without either newline.
  const std::string line = pc.substr(cflags + 1, pc.find('\n', cflags + 1) - cflags - 1);
  EXPECT_EQ(line.find("-std="), std::string::npos) << line;
  // The newlines on both sides require the whole line to match, so a longer value does not pass.
  EXPECT_NE(pc.find("\ncxx_std=c++20\n"), std::string::npos) << pc;
  // The include directory follows the prefix the package was installed to.
  EXPECT_NE(pc.find(std::string("includedir=${prefix}/") + TAVRIN_INSTALL_INCLUDEDIR),
            std::string::npos)
      << pc;
}

TEST_F(InstalledTree, VersionHeaderCarriesTheProjectVersion) {
  const std::string h = ReadFile(Include() / "tavrin/version.hpp");
  std::string v = TAVRIN_VERSION;
  // "1.4.2" gives "1"; a version without a dot gives the whole string, since substr accepts npos
  // as a count.
  const std::string major = v.substr(0, v.find('.'));
  // The newline closes the number, so that major 1 is not found in a header that says 12.
  EXPECT_NE(h.find("#define TAVRIN_VERSION_MAJOR " + major + "\n"), std::string::npos) << h;
  EXPECT_NE(h.find(std::string("#define TAVRIN_VERSION_STRING \"") + TAVRIN_VERSION + "\""),
            std::string::npos)
      << h;
}

TEST_F(InstalledTree, PackageFilesDeclareTheTargetAndItsRequirements) {
  // One text that must occur verbatim in one installed package file. Spacing and quoting count, as
  // the search is a plain substring match.
  struct Case {
    const char* file;
    std::string needle;
  };
  const Case cases[] = {
      {"tavrinConfig.cmake", "find_dependency(Threads)"},
      {"tavrinConfig.cmake", "tavrinTargets.cmake"},
      {"tavrinTargets.cmake", "add_library(tavrin::tavrin INTERFACE IMPORTED)"},
      {"tavrinTargets.cmake", "INTERFACE_COMPILE_FEATURES \"cxx_std_20\""},
      {"tavrinTargets.cmake", "Threads::Threads"},
      {"tavrinTargets.cmake",
       std::string("\"${_IMPORT_PREFIX}/") + TAVRIN_INSTALL_INCLUDEDIR + "\""},
      {"tavrinConfigVersion.cmake", std::string("PACKAGE_VERSION \"") + TAVRIN_VERSION + "\""},
  };
  for (const Case& c : cases) {
    const std::string text = ReadFile(CMakeDir() / c.file);
    // Non-fatal, so one run lists every missing text.
    EXPECT_NE(text.find(c.needle), std::string::npos) << c.file << " lacks: " << c.needle;
  }
  // Each optional component's files are examined only when it was built; otherwise they are not
  // installed and would read as empty.
  if (TAVRIN_PROMETHEUS_COMPONENT) {
    const Case prom[] = {
        {"tavrinConfig.cmake", "tavrinPrometheusTargets.cmake"},
        {"tavrinConfig.cmake", "tavrinPrometheusClient.cmake"},
        {"tavrinPrometheusTargets.cmake", "add_library(tavrin::prometheus INTERFACE IMPORTED)"},
        {"tavrinPrometheusTargets.cmake", "prometheus-cpp::core"},
        {"tavrinPrometheusTargets.cmake", "tavrin::tavrin"},
        {"tavrinPrometheusClient.cmake", "find_package(prometheus-cpp CONFIG QUIET)"},
    };
    for (const Case& c : prom) {
      const std::string text = ReadFile(CMakeDir() / c.file);
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.file << " lacks: " << c.needle;
    }
  }
  if (TAVRIN_NATS_JSON_COMPONENT) {
    // The link requirements are matched as one semicolon-separated CMake list, so their order
    // matters as well as their presence.
    const Case json[] = {
        {"tavrinConfig.cmake", "tavrinNatsJsonTargets.cmake"},
        {"tavrinConfig.cmake", "tavrinJsonLibrary.cmake"},
        {"tavrinNatsJsonTargets.cmake", "add_library(tavrin::nats_json INTERFACE IMPORTED)"},
        {"tavrinNatsJsonTargets.cmake", "tavrin::nats;nlohmann_json::nlohmann_json"},
        {"tavrinJsonLibrary.cmake", "find_package(nlohmann_json 3.11 CONFIG QUIET)"},
    };
    for (const Case& c : json) {
      const std::string text = ReadFile(CMakeDir() / c.file);
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.file << " lacks: " << c.needle;
    }
  }
  if (TAVRIN_NATS_PROTOBUF_COMPONENT) {
    const Case protobuf[] = {
        {"tavrinConfig.cmake", "tavrinNatsProtobufTargets.cmake"},
        {"tavrinConfig.cmake", "tavrinProtobufLibrary.cmake"},
        {"tavrinNatsProtobufTargets.cmake",
         "add_library(tavrin::nats_protobuf INTERFACE IMPORTED)"},
        {"tavrinNatsProtobufTargets.cmake", "tavrin::nats;protobuf::libprotobuf"},
        {"tavrinProtobufLibrary.cmake", "find_package(Protobuf QUIET)"},
    };
    for (const Case& c : protobuf) {
      const std::string text = ReadFile(CMakeDir() / c.file);
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.file << " lacks: " << c.needle;
    }
  }
  if (TAVRIN_ASIO_COMPONENT) {
    // Here the package file is expected to look for the header and declare asio::asio itself,
    // where the other components' files call find_package.
    const Case asio[] = {
        {"tavrinConfig.cmake", "tavrinAsioTargets.cmake"},
        {"tavrinConfig.cmake", "tavrinAsioLibrary.cmake"},
        {"tavrinAsioTargets.cmake", "add_library(tavrin::asio INTERFACE IMPORTED)"},
        {"tavrinAsioTargets.cmake", "asio::asio"},
        {"tavrinAsioTargets.cmake", "tavrin::tavrin"},
        {"tavrinAsioLibrary.cmake", "find_path(TAVRIN_ASIO_INCLUDE_DIR asio.hpp)"},
        {"tavrinAsioLibrary.cmake", "add_library(asio::asio INTERFACE IMPORTED)"},
    };
    for (const Case& c : asio) {
      const std::string text = ReadFile(CMakeDir() / c.file);
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.file << " lacks: " << c.needle;
    }
  }
  // Our warning flags are for our own targets, never for consumers.
  const std::string targets = ReadFile(CMakeDir() / "tavrinTargets.cmake");
  // An absence check would also pass on an empty text; the cases above that require content in
  // this same file are what expose a missing one.
  EXPECT_EQ(targets.find("-Werror"), std::string::npos);
  EXPECT_EQ(targets.find("INTERFACE_COMPILE_OPTIONS"), std::string::npos);
  // The core target depends on none of the optional components' libraries.
  for (const char* dep : {"asio", "cnats", "prometheus", "nlohmann", "protobuf"}) {
    // The search covers the whole file, so even a comment mentioning one of these names would fail
    // it.
    EXPECT_EQ(targets.find(dep), std::string::npos) << "tavrinTargets.cmake names " << dep;
  }
}

}  // namespace
