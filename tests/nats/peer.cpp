// The other process of the cross-process tests: imports 64-bit sequence
// numbers from a subject and writes what its topic delivered to a file.
//
//   tavrin_nats_peer import URL SUBJECT OUTFILE
//   tavrin_nats_peer durable URL STREAM CONSUMER OUTFILE
//
// Prints "ready" once the server has its subscription and "resubscribed"
// after each reconnect once the server has it again. Reads commands, one a
// line: "count" prints "count N", the number delivered so far; "stop" (or
// the end of input) ends the import's context, waits for the topic's
// onClose, writes the delivered values (native 8-byte integers, in delivery
// order) to OUTFILE and prints "done N". The durable mode imports through a
// JetStream durable consumer and appends each value to OUTFILE as its topic
// delivers it (before the import acknowledges it), so a test that kills the
// peer knows what it had finished.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tavrin/nats.hpp"

namespace {

using namespace tavrin;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> values;
  bool closed = false;
  int reconnects = 0;
};

int RunImport(const std::string& url, const std::string& subject, const std::string& outFile) {
  auto d = std::make_shared<Delivered>();
  nats::ConnectionOptions co;
  co.reconnectAttempts = -1;
  co.reconnectWait = std::chrono::milliseconds(20);
  co.name = "tavrin-test-peer";
  co.onReconnected = [d] {
    std::lock_guard lock(d->mu);
    ++d->reconnects;
    d->cv.notify_all();
  };
  auto [conn, err] = nats::Connect(url, co);
  if (err) {
    Say("error " + std::string(err.message()));
    return 2;
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::ImportOptions io;
  io.topic = {WithOnClose([d] {
    std::lock_guard lock(d->mu);
    d->closed = true;
    d->cv.notify_all();
  })};
  io.onError = [](const Error& e, std::string_view, std::size_t) {
    Say("problem " + std::string(e.message()));
  };
  io.startLater = true;  // once the subscriber is in
  auto [imp, ierr] =
      nats::NewImport<uint64_t>(conn, ctx, subject, nats::TrivialCodec<uint64_t>(), io);
  if (ierr) {
    Say("error " + std::string(ierr.message()));
    return 2;
  }
  (void)imp.Topic()->Subscribe([d](uint64_t v) {
    std::lock_guard lock(d->mu);
    d->values.push_back(v);
    return true;
  });
  if (Error e = imp.Start()) {
    Say("error " + std::string(e.message()));
    return 2;
  }
  if (Error e = conn.Flush(std::chrono::seconds(10))) {
    Say("error " + std::string(e.message()));
    return 2;
  }
  Say("ready");

  // Confirms each re-subscription once the server has it.
  std::atomic<bool> quit{false};
  std::thread watcher([&, d] {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock lock(d->mu);
        d->cv.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return d->reconnects > seen || quit.load(); });
        if (quit.load()) return;
        if (d->reconnects == seen) continue;
        seen = d->reconnects;
      }
      if (!conn.Flush(std::chrono::seconds(10))) Say("resubscribed");
    }
  });

  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
    if (line == "count") {
      std::lock_guard lock(d->mu);
      Say("count " + std::to_string(d->values.size()));
    }
  }
  quit.store(true);
  watcher.join();
  cancel();
  {
    std::unique_lock lock(d->mu);
    if (!d->cv.wait_for(lock, std::chrono::seconds(60), [&] { return d->closed; })) {
      Say("error the import's topic did not close");
      return 3;
    }
  }
  std::ofstream out(outFile, std::ios::binary);
  out.write(reinterpret_cast<const char*>(d->values.data()),
            static_cast<std::streamsize>(d->values.size() * sizeof(uint64_t)));
  out.close();
  Say("done " + std::to_string(d->values.size()));
  return 0;
}

int RunDurable(const std::string& url, const std::string& stream, const std::string& durable,
               const std::string& outFile) {
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    Say("error cannot open " + outFile);
    return 2;
  }
  auto d = std::make_shared<Delivered>();
  nats::ConnectionOptions co;
  co.reconnectAttempts = -1;
  co.reconnectWait = std::chrono::milliseconds(20);
  auto [conn, err] = nats::Connect(url, co);
  if (err) {
    Say("error " + std::string(err.message()));
    return 2;
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::DurableImportOptions<uint64_t> io;
  // What a killed peer had not acknowledged comes again this soon.
  io.ackWait = std::chrono::seconds(2);
  io.topic = {WithOnClose([d] {
    std::lock_guard lock(d->mu);
    d->closed = true;
    d->cv.notify_all();
  })};
  io.subscribers = {[d, fd](uint64_t v) {
    if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) std::abort();
    std::lock_guard lock(d->mu);
    d->values.push_back(v);
    return true;
  }};
  auto [imp, ierr] = nats::NewDurableImport<uint64_t>(conn, ctx, stream, durable,
                                                      nats::TrivialCodec<uint64_t>(), io);
  if (ierr) {
    Say("error " + std::string(ierr.message()));
    return 2;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
    if (line == "count") {
      std::lock_guard lock(d->mu);
      Say("count " + std::to_string(d->values.size()));
    }
  }
  cancel();
  {
    std::unique_lock lock(d->mu);
    if (!d->cv.wait_for(lock, std::chrono::seconds(60), [&] { return d->closed; })) {
      Say("error the import's topic did not close");
      return 3;
    }
  }
  ::close(fd);
  Say("done " + std::to_string(d->values.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "import") return RunImport(args[1], args[2], args[3]);
  if (args.size() == 5 && args[0] == "durable") {
    return RunDurable(args[1], args[2], args[3], args[4]);
  }
  std::fprintf(stderr,
               "usage: tavrin_nats_peer import URL SUBJECT OUTFILE\n"
               "       tavrin_nats_peer durable URL STREAM CONSUMER OUTFILE\n");
  return 1;
}
