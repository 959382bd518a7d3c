// A nats-server of the tests' own, and other processes a test runs.
//
//   tests::NatsServer server;
//   if (!server.Start()) GTEST_SKIP() << server.Why();   // only when it is absent
//   auto [conn, err] = nats::Connect(server.Url());
//   server.Kill();      // SIGKILL, by its pid
//   server.Restart();   // same port, same JetStream store
//
// The server listens on 127.0.0.1 on a port it picks itself (-p -1) and
// writes to --ports_file_dir, which is read back; JetStream keeps its store
// in a temporary folder removed at the end. Every wait is bounded by
// kPatience.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

namespace nats_fs = std::filesystem;

// The program `name` on PATH or in the system folders, or "".
inline std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"});
  for (const std::string& d : dirs) {
    nats_fs::path f = nats_fs::path(d) / name;
    if (!d.empty() && ::access(f.c_str(), X_OK) == 0) return f.string();
  }
  return "";
}

// A TCP port on 127.0.0.1 that was free a moment ago (for a server's
// cluster port, which its peers must know before it starts), or 0.
inline int FreePort() {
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

// The nats-server program, or "" when none is installed.
inline std::string NatsServerBinary() { return FindProgram("nats-server"); }

// A child process with its standard input and output on pipes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Starts `argv`; its stderr goes to `errPath` (or is inherited if empty).
  bool Start(const std::vector<std::string>& argv, const std::string& errPath = "") {
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!errPath.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    }
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return false;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    ::fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    ::fcntl(stdout_, F_SETFD, FD_CLOEXEC);
    return true;
  }

  pid_t Pid() const noexcept { return pid_; }

  // Writes one line to the child's standard input.
  bool WriteLine(const std::string& line) {
    std::string s = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of the child's output, or none after kPatience or at its
  // end.
  std::optional<std::string> ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(stdout_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Reads lines until one equals `want`; false if none did in time.
  bool ReadUntil(const std::string& want) {
    while (auto line = ReadLine()) {
      if (*line == want) return true;
    }
    return false;
  }

  // Waits (bounded) for the child to exit; its exit status, or -1.
  int Wait() {
    if (pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        closeFds();
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Stops the child (SIGSTOP) and returns once every thread of it has
  // stopped; Continue (SIGCONT) lets it go on.
  void Freeze() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    int st = 0;
    ::waitpid(pid_, &st, WUNTRACED);
  }
  void Continue() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Sends `sig` and reaps the child (SIGKILL by default).
  void Kill(int sig = SIGKILL) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    closeFds();
  }

 private:
  void closeFds() {
    CloseStdin();
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
  std::string buf_;
};

class NatsServer {
 public:
  NatsServer() = default;
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() {
    Kill();
    if (!dir_.empty()) {
      std::error_code ec;
      nats_fs::remove_all(dir_, ec);
    }
  }

  // Starts the server with `extra` arguments (e.g. {"--auth", token}).
  // False, with Why() telling, if nats-server is absent or did not start.
  bool Start(std::vector<std::string> extra = {}) {
    if (!prepare()) return false;
    extra_ = std::move(extra);
    return launch("-1");
  }

  // Starts it with the configuration `config` (nats-server's format),
  // written to a file in its folder, and `extra` arguments. Dir() is made
  // before `config` is needed: Prepare() returns it for files the
  // configuration names.
  bool StartWithConfig(const std::string& config, std::vector<std::string> extra = {}) {
    if (!prepare()) return false;
    nats_fs::path file = dir_ / "server.conf";
    std::ofstream(file) << config;
    extra.insert(extra.begin(), {"-c", file.string()});
    extra_ = std::move(extra);
    return launch("-1");
  }

  // Makes the server's folder (once) and returns it, or an empty path.
  nats_fs::path Prepare() { return prepare() ? dir_ : nats_fs::path(); }

  // Starts it again after Kill or Stop, on the same port with the same
  // store.
  bool Restart() {
    Kill();
    return launch(std::to_string(port_));
  }

  // Stops it at once with SIGKILL (no goodbye to the clients).
  void Kill() { proc_.Kill(); }
  // Stops it with SIGTERM, waiting for it to exit.
  void Stop() { proc_.Kill(SIGTERM); }
  // Freezes it (SIGSTOP; returns once it has stopped): connections stay
  // open, nothing is answered, until Resume (SIGCONT).
  void Pause() { proc_.Freeze(); }
  void Resume() { proc_.Continue(); }

  int Port() const noexcept { return port_; }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  const std::string& Why() const noexcept { return why_; }
  const nats_fs::path& Dir() const noexcept { return dir_; }

  // The server's log, for a failure message.
  std::string Log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  bool prepare() {
    if (!dir_.empty()) return true;
    binary_ = NatsServerBinary();
    if (binary_.empty()) {
      why_ = "nats-server is not installed (Debian package nats-server)";
      return false;
    }
    std::string tmpl = (nats_fs::temp_directory_path() / "tavrin-nats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why_ = "cannot make a temporary folder";
      return false;
    }
    dir_ = tmpl;
    return true;
  }

  bool launch(const std::string& port) {
    nats_fs::path ports = dir_ / "ports";
    std::error_code ec;
    nats_fs::remove_all(ports, ec);
    nats_fs::create_directories(ports, ec);
    std::vector<std::string> argv = {binary_,        "-a",
                                     "127.0.0.1",    "-p",
                                     port,           "--ports_file_dir",
                                     ports.string(), "-js",
                                     "-sd",          (dir_ / "js").string(),
                                     "-l",           (dir_ / "server.log").string()};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    if (!proc_.Start(argv)) {
      why_ = "cannot start " + binary_;
      return false;
    }
    // The server names the file after its pid once it listens.
    nats_fs::path file = ports / ("nats-server_" + std::to_string(proc_.Pid()) + ".ports");
    bool found = Eventually([&] {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t at = text.find("://");  // nats:// or, with TLS, tls://
      if (at == std::string::npos) return false;
      std::size_t colon = text.find(':', at + 3);
      if (colon == std::string::npos) return false;
      port_ = std::atoi(text.c_str() + colon + 1);
      return port_ > 0;
    });
    if (!found) {
      why_ = "nats-server did not report its port:\n" + Log();
      Kill();
      return false;
    }
    return true;
  }

  std::string binary_;
  nats_fs::path dir_;
  std::vector<std::string> extra_;
  Child proc_;
  int port_ = 0;
  std::string why_;
};

}  // namespace tavrin::tests
