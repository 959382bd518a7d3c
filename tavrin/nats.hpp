// tavrin::nats: carry topics across processes and machines through a NATS
// server. An optional component (CMake: find_package(tavrin COMPONENTS
// nats), target tavrin::nats), built when the NATS C client is found; the
// core library does not depend on it.
//
//   auto [conn, err] = nats::Connect("nats://127.0.0.1:4222");
//   // one process:
//   auto [exp, e1] = nats::NewExport(conn, *topic, "prices", nats::TrivialCodec<Price>());
//   // another, into a topic subscribed first:
//   (void)prices->Subscribe(...);
//   auto [imp, e2] = nats::NewImport(conn, ctx, "prices", nats::TrivialCodec<Price>(), prices);
//
// What each mode promises:
//  - Core (export.hpp, import.hpp): at most once. A message reaches the
//    importers subscribed when the server forwards it; messages of one
//    export arrive in order. Nothing is dropped unreported by the bridge
//    itself (held messages that do not fit, oversized or undecodable ones,
//    client-side drops are reported and counted), but messages in flight
//    when a connection breaks are lost.
//  - JetStream (jetstream.hpp): at least once, deduplicated. The server
//    stores every message and acknowledges it; the export sends each with a
//    message id, so a message sent twice (after a reconnect) is stored once.
//    The import acknowledges a message only after the local topic has
//    delivered it to every subscriber, so a process that stops or crashes
//    gets again, when it comes back on the same durable name, every message
//    it had not finished, and never one it had.
#pragma once

#include "tavrin/nats/codec.hpp"
#include "tavrin/nats/connection.hpp"
#include "tavrin/nats/export.hpp"
#include "tavrin/nats/import.hpp"
#include "tavrin/nats/jetstream.hpp"
