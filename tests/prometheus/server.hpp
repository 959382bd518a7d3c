// A Prometheus server of the tests' own, and a plain HTTP GET to ask it.
//
//   tests::PrometheusServer server;
//   if (!server.Installed()) GTEST_SKIP() << "...";
//   ASSERT_TRUE(server.Start({"127.0.0.1:" + std::to_string(port)})) << server.Log();
//   std::optional<double> v = server.Query("tavrin_subscribers{topic=\"orders\"}");
//
// The server gets a configuration written here (one job scraping the given
// targets every 250 ms), a store in a temporary folder removed at the end,
// and a free loopback port; it is stopped by its pid (SIGTERM, then SIGKILL
// if it has not exited in time). Every wait is bounded: by kServerPatience
// for what the server does (start, scrape, answer), polled every 50 ms.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/patience.hpp"

extern char** environ;

namespace tavrin::tests {

// Longer than kPatience: a server starting its store on a loaded machine
// takes seconds, and a value reaches a query only after a scrape.
inline constexpr auto kServerPatience = std::chrono::seconds(30);

// Polls `pred` every 50 ms until it holds (true) or kServerPatience has
// passed (false).
template <class P>
bool PollServer(P pred) {
  const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A free TCP port on 127.0.0.1, as the kernel picks it (0 if none). Another
// process could take it before the server binds it; Start then fails and is
// tried again on a new port.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// GET `path` from 127.0.0.1:`port` (HTTP/1.0, so the server closes the
// connection at the end of its answer). The status code and the body, or
// none if the server could not be reached or did not answer in time.
struct HttpResponse {
  int status = 0;
  std::string body;
};
inline std::optional<HttpResponse> HttpGet(int port, const std::string& path,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    raw.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // "HTTP/1.x NNN ...\r\n...headers...\r\n\r\nbody"
  const std::size_t sp = raw.find(' ');
  const std::size_t end = raw.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return std::nullopt;
  HttpResponse r;
  r.status = std::atoi(raw.c_str() + sp + 1);
  r.body = raw.substr(end + 4);
  return r;
}

// `s` percent-encoded for a URL's query string.
inline std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class PrometheusServer {
 public:
  explicit PrometheusServer(std::string binary) : binary_(std::move(binary)) {}
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;
  ~PrometheusServer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  bool Installed() const { return ::access(binary_.c_str(), X_OK) == 0; }

  // Starts the server scraping `targets` (host:port) on a free loopback
  // port, and waits until it answers as ready. Three tries, each on a new
  // port, in case another process took the port first.
  bool Start(const std::vector<std::string>& targets) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-prom-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    {
      std::ofstream cfg(dir_ / "prometheus.yml");
      cfg << "global:\n"
             "  scrape_interval: 250ms\n"
             "  scrape_timeout: 200ms\n"
             "scrape_configs:\n"
             "  - job_name: tavrin\n"
             "    static_configs:\n"
             "      - targets: [";
      for (std::size_t i = 0; i < targets.size(); ++i) {
        cfg << (i ? ", " : "") << "'" << targets[i] << "'";
      }
      cfg << "]\n";
      if (!cfg) return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreeLoopbackPort();
      if (port_ == 0) return false;
      if (spawn() && waitReady()) return true;
      Stop();
    }
    return false;
  }

  // Stops the server by its pid: SIGTERM, and SIGKILL if it has not exited
  // within kServerPatience. Waits for it either way.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  int Port() const { return port_; }

  // The server's log so far (its standard error and output), for failure
  // messages.
  std::string Log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs the instant query `promql` through /api/v1/query. The value of
  // its one result, or none if it has no result (or more than one, or the
  // server did not answer). `body`, if given, gets the answer as sent.
  std::optional<double> Query(const std::string& promql, std::string* body = nullptr) const {
    const auto r = HttpGet(port_, "/api/v1/query?query=" + UrlEncode(promql), kServerPatience);
    if (!r) return std::nullopt;
    if (body) *body = r->body;
    if (r->status != 200 || r->body.find("\"status\":\"success\"") == std::string::npos) {
      return std::nullopt;
    }
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":
    // {...},"value":[<time>,"<value>"]}]}}: one result has one "value".
    const std::string key = "\"value\":[";
    const std::size_t at = r->body.find(key);
    if (at == std::string::npos || r->body.find(key, at + 1) != std::string::npos) {
      return std::nullopt;
    }
    const std::size_t open = r->body.find(",\"", at);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t close = r->body.find('"', open + 2);
    if (close == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const std::string text = r->body.substr(open + 2, close - open - 2);
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
  }

  // Polls `promql` until its value is `want` (true) or kServerPatience has
  // passed (false); `last` gets the last answer, for the failure message.
  bool QueryReaches(const std::string& promql, double want, std::string* last) const {
    return PollServer([&] {
      const std::optional<double> v = Query(promql, last);
      return v && *v == want;
    });
  }

  // Polls until `promql` has no result at all, as for a series gone stale.
  bool QueryEmpties(const std::string& promql, std::string* last) const {
    return PollServer([&] {
      std::string body;
      (void)Query(promql, &body);
      if (last) *last = body;
      return body.find("\"result\":[]") != std::string::npos;
    });
  }

 private:
  bool spawn() {
    const std::string log = (dir_ / "server.log").string();
    std::vector<std::string> argv = {
        binary_,
        "--config.file=" + (dir_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (dir_ / "data").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
        "--log.level=warn",
    };
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits until /-/ready answers 200, or the server has exited.
  bool waitReady() {
    return PollServer([&] {
             int status = 0;
             if (::waitpid(pid_, &status, WNOHANG) == pid_) {
               pid_ = -1;
               return true;  // exited: reported below
             }
             const auto r = HttpGet(port_, "/-/ready", std::chrono::milliseconds(500));
             return r && r->status == 200;
           }) &&
           pid_ > 0;
  }

  std::string binary_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tavrin::tests
