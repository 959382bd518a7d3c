// The other process of the codec tests: imports messages of one codec from a
// subject and exports each, as it was decoded, to another subject, encoded
// again with the same codec.
//
//   tavrin_nats_codec_peer echo json|protobuf URL IN OUT
//
// json carries tests::JsonOrder through JsonCodec, protobuf tavrin.test.Order
// (tests/nats/codec_test.proto) through ProtobufCodec. The import publishes
// into a SyncTopic that the export forwards, so the order of IN is the order
// of OUT. Prints "ready" once the server has the subscription, and
// "problem undecodable TEXT" (or "problem other TEXT") for each report of
// the import's or the export's error hooks. Reads commands, one a line:
// "count" prints "count received R undecodable U skipped S" (the import's
// decoded and undecodable payloads, the export's skipped messages); "stop"
// (or the end of input) ends the import, finishes the export and prints
// "done".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/nats.hpp"

#if TAVRIN_CODECS_JSON
#include "tavrin/nats/json.hpp"
#include "tests/nats/json_types.hpp"
#endif
#if TAVRIN_CODECS_PROTOBUF
#include "tavrin/nats/protobuf.hpp"
#include "tests/nats/codec_test.pb.h"
#endif

namespace {

using namespace tavrin;

std::mutex outMu;
void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Problem(const Error& e, std::string_view, std::size_t) {
  Say(std::string(kit::Is(e, nats::ErrUndecodable) ? "problem undecodable " : "problem other ") +
      std::string(e.message()));
}

template <class T>
int Echo(const std::string& url, const std::string& in, const std::string& out,
         nats::Codec<T> codec) {
  auto [conn, err] = nats::Connect(url);
  if (err) {
    Say("error " + std::string(err.message()));
    return 2;
  }
  auto topic = NewSyncTopic<T>();
  nats::ExportOptions eo;
  eo.onError = Problem;
  auto [exp, eerr] = nats::NewExport(conn, *topic, out, codec, eo);
  if (eerr) {
    Say("error " + std::string(eerr.message()));
    return 2;
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  nats::ImportOptions io;
  io.onError = Problem;
  auto [imp, ierr] = nats::NewImport<T>(conn, ctx, in, codec, *topic, io);
  if (ierr) {
    Say("error " + std::string(ierr.message()));
    return 2;
  }
  if (Error e = conn.Flush(std::chrono::seconds(10))) {
    Say("error " + std::string(e.message()));
    return 2;
  }
  Say("ready");

  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
    if (line == "count") {
      nats::ImportStats is = imp.Stats();
      nats::ExportStats es = exp.Stats();
      Say("count received " + std::to_string(is.received) + " undecodable " +
          std::to_string(is.undecodable) + " skipped " + std::to_string(es.skipped));
    }
  }
  cancel();
  (void)imp.Ended().Recv();  // closed once the subscription has drained
  topic.reset();             // the export finishes once its SyncTopic is gone
  if (Error e = exp.Wait()) {
    Say("error " + std::string(e.message()));
    return 3;
  }
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "echo") {
#if TAVRIN_CODECS_JSON
    if (args[1] == "json") {
      return Echo(args[2], args[3], args[4], nats::JsonCodec<tests::JsonOrder>());
    }
#endif
#if TAVRIN_CODECS_PROTOBUF
    if (args[1] == "protobuf") {
      return Echo(args[2], args[3], args[4], nats::ProtobufCodec<tavrin::test::Order>());
    }
#endif
  }
  std::fprintf(stderr, "usage: tavrin_nats_codec_peer echo json|protobuf URL IN OUT\n");
  return 1;
}
