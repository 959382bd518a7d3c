// Durable mode over JetStream: the server stores every exported message,
// and a durable consumer keeps, across restarts, what an import has not
// finished. Part of the optional tavrin::nats component.
//
//   (void)nats::EnsureStream(conn, {.name = "ORDERS", .subjects = {"orders.>"}});
//   auto [exp, e1] = nats::NewDurableExport(conn, *topic, "orders.new", codec);
//   auto [imp, e2] = nats::NewDurableImport<Order>(conn, ctx, "ORDERS", "billing", codec);
//
// Promise: at least once, deduplicated.
//  - Export. Each message gets a message id (unique to this export and the
//    message, or the caller's, see DurableExportOptions::messageId) and is
//    published with a reply subject for the server's acknowledgement. The
//    size check counts the id's header. Up to `window` messages wait for
//    theirs at a time; when the window is full the topic's delivery waits
//    (back-pressure, no loss). A message not acknowledged within
//    `ackTimeout`, or refused while the link was down, is sent again with
//    the same id once the link is up; the server stores a message id once
//    within the stream's duplicate window, so a resend is never stored
//    twice. Around a resend the stored order may differ from the published
//    order. The export finishes when the topic lets it go: once every
//    message is acknowledged (then Wait() returns none), or after
//    `finishTimeout`, when each message still unacknowledged is reported
//    (ErrNotSent) and counted.
//  - Import. A durable consumer (created if missing, its settings updated to
//    the import's, never deleted by the import) pushes the stream's
//    messages; the import publishes each on its topic and acknowledges it
//    only once the topic has delivered it to every subscriber: when the
//    topic starts on the next message, or when it has drained. One import
//    at a time per durable name.
//  - A process that stops or crashes and comes back on the same durable name
//    receives every message it had not finished (those that were out with
//    the old process once the consumer's ackWait has passed for them); the
//    ones it had finished but whose acknowledgement had not reached the
//    server (the last few before a crash) come again too.
//  - A subscriber that ends the topic's delivery (it throws, without
//    WithOnFailure): the messages before the one in delivery are
//    acknowledged, the rest is handed back to the server (at once for what
//    this process had received, after ackWait for what was on its way) and
//    the import ends; the next import gets all of it.
//  - Within one import every stream sequence it has finished is remembered
//    (as runs: a stream read in order costs two numbers), so a redelivery,
//    however far back the server's state went after a restart, is
//    acknowledged again and dropped: no duplicate reaches the subscribers.
//  - Ending (the context, or the connection closing) drains the
//    subscription within `drainTimeout`; the last acknowledgements are
//    flushed within it too, and not at all while the link is down.
//  - Undecodable payloads are reported (ErrUndecodable), counted, and
//    terminated at the server (never redelivered).
// Thread-safe.
//
// The parts: stream.hpp (EnsureStream, the name rules), durable_export.hpp,
// durable_import.hpp.
#pragma once

#include "tavrin/nats/durable_export.hpp"
#include "tavrin/nats/durable_import.hpp"
#include "tavrin/nats/stream.hpp"
