// Connections against a real server: credentials, errors that carry the
// client's status text and never the secrets, and the connection hooks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/nats.hpp"
#include "tests/nats/credentials.hpp"
#include "tests/nats/server.hpp"
#include "tests/nats/support.hpp"
#include "tests/patience.hpp"

namespace {

using namespace tavrin;
using tests::NatsServer;

// The client library's own threads end before the process does: otherwise
// OpenSSL's exit handler frees its locks while a client thread may still
// take one (ThreadSanitizer reports it after the TLS test). First every
// connection's last callback, which the library would drop on closing.
class ClientLibraryEnd : public testing::Environment {
 public:
  void TearDown() override {
    (void)tests::Eventually(
        [] { return nats::internal::Conn::live().load(std::memory_order_acquire) == 0; });
    (void)nats_CloseAndWait(5000);
  }
};
[[maybe_unused]] testing::Environment* const kClientLibraryEnd =
    testing::AddGlobalTestEnvironment(new ClientLibraryEnd);

TEST(NatsConnection, WrongTokenIsRefusedWithoutShowingIt) {
  NatsServer server;
  if (!server.Start({"--auth", "right-token-123"})) GTEST_SKIP() << server.Why();

  struct Case {
    std::string url;
    std::string token;
    std::string secret;  // must not appear in the error text
  };
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  const Case cases[] = {
      {"nats://" + hostPort, "wrong-token-456", "wrong-token-456"},
      {"nats://" + hostPort, "", "right-token-123"},
      {"nats://wrong-in-url-789@" + hostPort, "", "wrong-in-url-789"},
      {"nats://bob:pa55word@" + hostPort, "", "pa55word"},
  };
  for (const Case& c : cases) {
    nats::ConnectionOptions o;
    o.token = c.token;
    o.reconnectAttempts = 0;
    auto [conn, err] = nats::Connect(c.url, o);
    ASSERT_TRUE(err) << c.url;
    EXPECT_FALSE(conn);
    EXPECT_TRUE(kit::Is(err, nats::ErrNotAuthorized)) << err.message();
    std::string text(err.message());
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(text.find("right-token-123"), std::string::npos) << text;
  }

  nats::ConnectionOptions good;
  good.token = "right-token-123";
  auto [conn, err] = nats::Connect(server.Url(), good);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(conn.Connected());
  EXPECT_FALSE(conn.Flush(tests::kPatience));
}

TEST(NatsConnection, UnreachableServerIsAClientError) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  const std::string url = server.Url();
  server.Kill();  // a port that was just free: nothing listens there now
  nats::ConnectionOptions o;
  o.reconnectAttempts = 0;
  auto [conn, err] = nats::Connect(url, o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, nats::ErrClient)) << err.message();
  EXPECT_NE(std::string(err.message()).find(natsStatus_GetText(NATS_NO_SERVER)), std::string::npos)
      << "the client's status text is missing: " << err.message();
}

TEST(NatsConnection, BadTlsFilesFailAtConnectNamingTheStep) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  struct Case {
    const char* step;  // named in the error text
    nats::ConnectionOptions opts;
  };
  std::vector<Case> cases(3);
  cases[0].step = "tls ca file";
  cases[0].opts.tlsCaFile = "/nonexistent/ca.pem";
  cases[1].step = "tls certificate";
  cases[1].opts.tlsCertFile = "/nonexistent/cert.pem";
  cases[1].opts.tlsKeyFile = "/nonexistent/key.pem";
  cases[2].step = "connect";  // the server offers no TLS
  cases[2].opts.tls = true;
  for (Case& c : cases) {
    c.opts.reconnectAttempts = 0;
    auto [conn, err] = nats::Connect(server.Url(), c.opts);
    ASSERT_TRUE(err) << c.step;
    EXPECT_FALSE(conn);
    EXPECT_TRUE(kit::Is(err, nats::ErrClient)) << err.message();
    EXPECT_NE(std::string(err.message()).find(c.step), std::string::npos) << err.message();
  }
}

TEST(NatsConnection, HooksSeeTheServerGoAndComeBackThenTheClose) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  // Shared with the hooks, which may outlive this scope if a check fails.
  struct Seen {
    std::atomic<int> down{0}, up{0}, closed{0};
    std::atomic<bool> order{true};
  };
  auto seen = std::make_shared<Seen>();
  nats::ConnectionOptions o;
  o.reconnectAttempts = -1;
  o.reconnectWait = std::chrono::milliseconds(20);
  o.onDisconnected = [seen] { seen->down.fetch_add(1); };
  o.onReconnected = [seen] { seen->up.fetch_add(1); };
  o.onClosed = [seen] {
    if (seen->down.load() == 0 || seen->up.load() == 0) seen->order.store(false);
    seen->closed.fetch_add(1);
  };
  std::atomic<int>& down = seen->down;
  std::atomic<int>& up = seen->up;
  std::atomic<int>& closed = seen->closed;
  {
    auto [conn, err] = nats::Connect(server.Url(), o);
    ASSERT_FALSE(err) << err.message();
    server.Kill();
    ASSERT_TRUE(tests::Eventually([&] { return down.load() > 0; }));
    EXPECT_FALSE(conn.Connected());
    ASSERT_TRUE(server.Restart()) << server.Why();
    ASSERT_TRUE(tests::Eventually([&] { return up.load() > 0 && conn.Connected(); }));
    EXPECT_EQ(closed.load(), 0);
  }  // the last handle closes the connection
  ASSERT_TRUE(tests::Eventually([&] { return closed.load() > 0; }));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(seen->order.load()) << "onClosed ran before the other events";
}

}  // namespace

namespace {

// A list of servers, as Connect documents it: the client tries each (a
// dead one included) and connects to one that is up; the list's user
// information stays out of the error when none is.
TEST(NatsConnection, ListOfServersConnectsToOneThatIsUp) {
  NatsServer dead, live;
  if (!dead.Start() || !live.Start()) GTEST_SKIP() << dead.Why() << live.Why();
  const std::string deadUrl = dead.Url();
  dead.Kill();
  for (const std::string& url :
       {deadUrl + "," + live.Url(), live.Url() + ", " + deadUrl, live.Url() + "," + live.Url()}) {
    nats::ConnectionOptions o;
    o.reconnectAttempts = 0;
    auto [conn, err] = nats::Connect(url, o);
    ASSERT_FALSE(err) << url << ": " << err.message();
    EXPECT_TRUE(conn.Connected());
    EXPECT_FALSE(conn.Flush(tests::kPatience));
  }
  nats::ConnectionOptions o;
  o.reconnectAttempts = 0;
  auto [conn, err] = nats::Connect(
      "nats://u:s3cr3t@" + deadUrl.substr(7) + ",nats://u:s3cr3t@" + deadUrl.substr(7), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(kit::Is(err, nats::ErrClient)) << err.message();
  EXPECT_EQ(std::string(err.message()).find("s3cr3t"), std::string::npos) << err.message();
}

// Once Close has returned, every call that would use the connection is
// refused with ErrClosed at once; the client's closed event, which comes
// later on its own thread, is not waited for.
TEST(NatsConnection, CallsRightAfterCloseAreRefused) {
  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  for (int round = 0; round < 20; ++round) {
    auto [conn, err] = nats::Connect(server.Url());
    ASSERT_FALSE(err) << err.message();
    conn.Close();
    EXPECT_FALSE(conn.Connected());
    auto [topicCtx, closeTopic] = kit::WithCancel(kit::Background());
    auto async = NewAsyncTopic<std::string>(topicCtx);
    auto sync = NewSyncTopic<std::string>();
    auto [exp, e1] = nats::NewExport(conn, *async, "closed", nats::StringCodec());
    EXPECT_TRUE(kit::Is(e1, nats::ErrClosed)) << e1.message();
    auto [dexp, e2] = nats::NewDurableExport(conn, *sync, "closed", nats::StringCodec());
    EXPECT_TRUE(kit::Is(e2, nats::ErrClosed)) << e2.message();
    auto [imp, e3] = nats::NewImport(conn, kit::Background(), "closed", nats::StringCodec());
    EXPECT_TRUE(kit::Is(e3, nats::ErrClosed)) << e3.message();
    auto [dimp, e4] =
        nats::NewDurableImport(conn, kit::Background(), "S", "d", nats::StringCodec());
    EXPECT_TRUE(kit::Is(e4, nats::ErrClosed)) << e4.message();
    Error e5 = nats::EnsureStream(conn, {"S", {"closed"}});
    EXPECT_TRUE(kit::Is(e5, nats::ErrClosed)) << e5.message();
    EXPECT_TRUE(kit::Is(conn.Flush(std::chrono::milliseconds(100)), nats::ErrClosed));
    closeTopic();
    if (HasFailure()) break;
  }
}

}  // namespace

namespace {

// TLS with a certificate authority and a server certificate made for the
// test: the client that trusts the authority connects and works; one that
// does not, or that does not ask for TLS, fails at Connect with an error
// that names the step.
TEST(NatsConnection, TlsWithACertificateMadeForTheTest) {
  NatsServer server;
  std::filesystem::path dir = server.Prepare();
  if (dir.empty()) GTEST_SKIP() << server.Why();
  auto files = tests::MakeTlsFiles(dir);
  if (!files) GTEST_SKIP() << "openssl is not installed or failed (Debian package openssl)";
  ASSERT_TRUE(server.StartWithConfig("tls {\n  cert_file: \"" + files->certFile +
                                     "\"\n  key_file: \"" + files->keyFile + "\"\n}\n"))
      << server.Why();

  nats::ConnectionOptions good;
  good.tls = true;
  good.tlsCaFile = files->caFile;
  good.reconnectAttempts = 0;
  auto [conn, err] = nats::Connect(server.Url(), good);
  ASSERT_FALSE(err) << err.message();
  auto sink = std::make_shared<tests::Sink<std::string>>();
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  auto [imp, ierr] = nats::NewImport(conn, ctx, "secure", nats::StringCodec());
  ASSERT_FALSE(ierr) << ierr.message();
  ASSERT_FALSE(imp.Topic()->Subscribe(tests::Sink<std::string>::Into(sink)));
  ASSERT_FALSE(conn.Flush(tests::kPatience));
  ASSERT_EQ(natsConnection_PublishString(conn.Native(), "secure", "over tls"), NATS_OK);
  EXPECT_TRUE(tests::Eventually([&] { return sink->size() == 1; }));
  cancel();
  EXPECT_TRUE(tests::ClosedWithin(imp.Ended()));
  EXPECT_EQ(sink->snapshot(), std::vector<std::string>{"over tls"});

  struct Case {
    const char* what;
    bool tls;
    std::string ca;
  };
  for (const Case& c :
       {Case{"untrusted certificate", true, ""}, Case{"TLS not asked for", false, ""},
        Case{"the server's own certificate as the authority", true, files->certFile}}) {
    SCOPED_TRACE(c.what);
    nats::ConnectionOptions o;
    o.tls = c.tls;
    o.tlsCaFile = c.ca;
    o.reconnectAttempts = 0;
    auto [bad, berr] = nats::Connect(server.Url(), o);
    EXPECT_TRUE(berr);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(kit::Is(berr, nats::ErrClient)) << berr.message();
    EXPECT_NE(std::string(berr.message()).find("connect"), std::string::npos) << berr.message();
  }
}

// A server that requires a user and password, or an nkey: the right ones
// connect; a wrong or missing one gives ErrNotAuthorized at Connect, a
// seed file that is missing or not a seed a clear client error; no secret
// appears in any error text or in the server's log.
TEST(NatsConnection, UserPasswordAndNKeyAreCheckedAndNeverShown) {
  NatsServer server;
  std::filesystem::path dir = server.Prepare();
  if (dir.empty()) GTEST_SKIP() << server.Why();
  auto key = tests::MakeNKey(dir, "user");
  if (!key) GTEST_SKIP() << "openssl is not installed or failed (Debian package openssl)";
  const std::string password = "pa55-Alice-7q";
  ASSERT_TRUE(
      server.StartWithConfig("authorization {\n  users = [\n    {user: alice, password: \"" +
                             password + "\"}\n    {nkey: " + key->publicKey + "}\n  ]\n}\n"))
      << server.Why();
  std::ifstream seedIn(key->seedFile);
  std::string seed;
  std::getline(seedIn, seed);
  const std::string garbage = (dir / "garbage.nk").string();
  std::ofstream(garbage) << "SUNOTASEEDATALL-" << password << "\n";

  struct Case {
    const char* what;
    std::string user, password, nkey, seedFile;
    bool ok;
    const Error* kind;
  };
  const Case cases[] = {
      {"user and password", "alice", password, "", "", true, nullptr},
      {"nkey", "", "", key->publicKey, key->seedFile, true, nullptr},
      {"wrong password", "alice", "pa55-Wrong-9z", "", "", false, &nats::ErrNotAuthorized},
      {"no credentials", "", "", "", "", false, &nats::ErrNotAuthorized},
      {"nkey without its seed", "", "", key->publicKey, (dir / "absent.nk").string(), false,
       &nats::ErrClient},
      {"seed file that holds no seed", "", "", key->publicKey, garbage, false, &nats::ErrClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nats::ConnectionOptions o;
    o.user = c.user;
    o.password = c.password;
    o.nkey = c.nkey;
    o.nkeySeedFile = c.seedFile;
    o.reconnectAttempts = 0;
    auto [conn, err] = c.ok && !c.nkey.empty() ? tests::ConnectSigned(server.Url(), o)
                                               : nats::Connect(server.Url(), o);
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(conn.Flush(tests::kPatience));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(conn);
    EXPECT_TRUE(kit::Is(err, *c.kind)) << err.message();
    const std::string text(err.message());
    for (const std::string& secret : {password, std::string("pa55-Wrong-9z"), seed}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  const std::string log = server.Log();
  for (const std::string& secret : {password, std::string("pa55-Wrong-9z"), seed}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the server's log shows a secret";
  }
}

}  // namespace

namespace {

// A server in operator mode (JWTs, the account preloaded) and a user's
// credentials file made for the test: the file connects; a missing file,
// or a file whose user the server does not know, fails at Connect, and
// neither error shows the user's seed.
TEST(NatsConnection, CredentialsFileAgainstAnOperatorModeServer) {
  NatsServer server;
  std::filesystem::path dir = server.Prepare();
  if (dir.empty()) GTEST_SKIP() << server.Why();
  auto op = tests::MakeOperator(dir);
  if (!op) GTEST_SKIP() << "openssl is not installed or failed (Debian package openssl)";
  ASSERT_TRUE(server.StartWithConfig(op->config)) << server.Why();

  nats::ConnectionOptions o;
  o.reconnectAttempts = 0;
  o.credentialsFile = op->credentialsFile;
  auto [conn, err] = tests::ConnectSigned(server.Url(), o);
  ASSERT_FALSE(err) << err.message() << "\n" << server.Log();
  EXPECT_FALSE(conn.Flush(tests::kPatience));

  // Another operator's user: a valid file the server cannot trust.
  std::filesystem::path other = dir / "other";
  std::filesystem::create_directories(other);
  auto stranger = tests::MakeOperator(other);
  ASSERT_TRUE(stranger);
  struct Case {
    const char* what;
    std::string file;
    const Error* kind;
  };
  for (const Case& c :
       {Case{"a missing file", (dir / "absent.creds").string(), &nats::ErrClient},
        Case{"another operator's user", stranger->credentialsFile, &nats::ErrNotAuthorized},
        Case{"no credentials", "", &nats::ErrNotAuthorized}}) {
    SCOPED_TRACE(c.what);
    nats::ConnectionOptions bad;
    bad.reconnectAttempts = 0;
    bad.credentialsFile = c.file;
    auto [none, berr] = nats::Connect(server.Url(), bad);
    ASSERT_TRUE(berr);
    EXPECT_FALSE(none);
    EXPECT_TRUE(kit::Is(berr, *c.kind)) << berr.message();
    const std::string text(berr.message());
    EXPECT_EQ(text.find(op->userSeed), std::string::npos) << text;
    EXPECT_EQ(text.find(stranger->userSeed), std::string::npos) << text;
  }
  const std::string log = server.Log();
  EXPECT_EQ(log.find(op->userSeed), std::string::npos);
  EXPECT_EQ(log.find(stranger->userSeed), std::string::npos);
}

}  // namespace

namespace {

// Every client status is a code of the bridge's category with the client's
// text, equal to the standard condition the table names, or to none
// outside the category; the Err* values carry their kind, which survives
// wrapping; an error made from a status is known both by its condition
// (kit::Is) and by the status (code()).
TEST(NatsErrorKinds, StatusesAndConditionsAgreeWithTheTable) {
  struct Case {
    natsStatus status;
    std::optional<std::errc> condition;  // none: the category's own
  };
  const Case cases[] = {
      {NATS_ERR, std::nullopt},
      {NATS_PROTOCOL_ERROR, std::errc::protocol_error},
      {NATS_IO_ERROR, std::errc::io_error},
      {NATS_LINE_TOO_LONG, std::nullopt},
      {NATS_CONNECTION_CLOSED, std::errc::not_connected},
      {NATS_NO_SERVER, std::errc::connection_refused},
      {NATS_STALE_CONNECTION, std::errc::timed_out},
      {NATS_SECURE_CONNECTION_WANTED, std::nullopt},
      {NATS_SECURE_CONNECTION_REQUIRED, std::nullopt},
      {NATS_CONNECTION_DISCONNECTED, std::errc::not_connected},
      {NATS_CONNECTION_AUTH_FAILED, std::errc::permission_denied},
      {NATS_NOT_PERMITTED, std::errc::permission_denied},
      {NATS_NOT_FOUND, std::nullopt},
      {NATS_ADDRESS_MISSING, std::errc::invalid_argument},
      {NATS_INVALID_SUBJECT, std::errc::invalid_argument},
      {NATS_INVALID_ARG, std::errc::invalid_argument},
      {NATS_INVALID_SUBSCRIPTION, std::nullopt},
      {NATS_INVALID_TIMEOUT, std::errc::invalid_argument},
      {NATS_ILLEGAL_STATE, std::nullopt},
      {NATS_SLOW_CONSUMER, std::nullopt},
      {NATS_MAX_PAYLOAD, std::errc::message_size},
      {NATS_MAX_DELIVERED_MSGS, std::nullopt},
      {NATS_INSUFFICIENT_BUFFER, std::errc::no_buffer_space},
      {NATS_NO_MEMORY, std::errc::not_enough_memory},
      {NATS_SYS_ERROR, std::nullopt},
      {NATS_TIMEOUT, std::errc::timed_out},
      {NATS_FAILED_TO_INITIALIZE, std::nullopt},
      {NATS_NOT_INITIALIZED, std::nullopt},
      {NATS_SSL_ERROR, std::nullopt},
      {NATS_NO_SERVER_SUPPORT, std::errc::not_supported},
      {NATS_NOT_YET_CONNECTED, std::errc::not_connected},
      {NATS_DRAINING, std::nullopt},
      {NATS_INVALID_QUEUE_NAME, std::errc::invalid_argument},
      {NATS_NO_RESPONDERS, std::nullopt},
      {NATS_MISMATCH, std::nullopt},
      {NATS_MISSED_HEARTBEAT, std::nullopt},
  };
  EXPECT_FALSE(nats::StatusCode(NATS_OK)) << "success is no code";
  for (const Case& c : cases) {
    SCOPED_TRACE(natsStatus_GetText(c.status));
    const std::error_code code = nats::StatusCode(c.status);
    EXPECT_EQ(&code.category(), &nats::ErrorCategory());
    EXPECT_STREQ(code.category().name(), "tavrin.nats");
    EXPECT_EQ(code.value(), static_cast<int>(c.status));
    EXPECT_EQ(code.message(), natsStatus_GetText(c.status));
    const std::error_condition cond = code.default_error_condition();
    if (c.condition) {
      EXPECT_EQ(code, *c.condition);
      EXPECT_EQ(cond, std::make_error_condition(*c.condition));
    } else {
      EXPECT_EQ(&cond.category(), &nats::ErrorCategory()) << "mapped to " << cond.message();
    }
    // Made from the status while doing something: the status is its kind,
    // the condition it belongs to is in its chain.
    const Error made = nats::internal::StatusError("doing it", c.status);
    EXPECT_EQ(made.code(), code);
    const Error& base = c.status == NATS_CONNECTION_AUTH_FAILED || c.status == NATS_NOT_PERMITTED
                            ? nats::ErrNotAuthorized
                        : c.status == NATS_CONNECTION_CLOSED ? nats::ErrClosed
                                                             : nats::ErrClient;
    EXPECT_TRUE(kit::Is(made, base)) << made.message();
    EXPECT_EQ(kit::Errorf("outer: %w", made).code(), code) << "the kind is lost in a wrap";
  }

  struct Kind {
    const Error* err;
    nats::Errc errc;
    std::optional<std::errc> condition;
  };
  const Kind kinds[] = {
      {&nats::ErrClient, nats::Errc::client, std::nullopt},
      {&nats::ErrNotAuthorized, nats::Errc::not_authorized, std::errc::permission_denied},
      {&nats::ErrBadSubject, nats::Errc::bad_subject, std::errc::invalid_argument},
      {&nats::ErrUndecodable, nats::Errc::undecodable, std::errc::bad_message},
      {&nats::ErrOversized, nats::Errc::oversized, std::errc::message_size},
      {&nats::ErrNotSent, nats::Errc::not_sent, std::nullopt},
      {&nats::ErrDropped, nats::Errc::dropped, std::nullopt},
      {&nats::ErrClosed, nats::Errc::closed, std::errc::not_connected},
      {&nats::ErrNoTopic, nats::Errc::no_topic, std::errc::invalid_argument},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.err->message());
    const std::error_code code = kit::Errorf("wrapped: %w", *k.err).code();
    EXPECT_EQ(code, k.errc);
    EXPECT_EQ(&code.category(), &nats::ErrorCategory());
    EXPECT_FALSE(code.message().empty());
    EXPECT_EQ(code.message().find("unknown"), std::string::npos) << code.message();
    if (k.condition) {
      EXPECT_EQ(code, *k.condition);
    } else {
      EXPECT_EQ(&code.default_error_condition().category(), &nats::ErrorCategory());
    }
  }
}

// Real failures compare equal to the standard condition a caller would
// test for: nothing listening, credentials refused, a server that does not
// answer in time, a closed connection, a bad subject.
TEST(NatsErrorKinds, FailingCallsCompareEqualToTheirCondition) {
  NatsServer gone;
  if (!gone.Start()) GTEST_SKIP() << gone.Why();
  const std::string goneUrl = gone.Url();
  gone.Kill();  // a port that was just free: nothing listens there now
  nats::ConnectionOptions once;
  once.reconnectAttempts = 0;
  {
    auto [conn, err] = nats::Connect(goneUrl, once);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), std::errc::connection_refused) << err.message();
    EXPECT_EQ(err.code(), nats::StatusCode(NATS_NO_SERVER)) << err.message();
    EXPECT_TRUE(kit::Is(err, nats::ErrClient));
  }

  NatsServer guarded;
  if (!guarded.Start({"--auth", "the-token"})) GTEST_SKIP() << guarded.Why();
  {
    nats::ConnectionOptions wrong = once;
    wrong.token = "not-the-token";
    auto [conn, err] = nats::Connect(guarded.Url(), wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), std::errc::permission_denied) << err.message();
    EXPECT_TRUE(kit::Is(err, nats::ErrNotAuthorized));
  }

  NatsServer server;
  if (!server.Start()) GTEST_SKIP() << server.Why();
  auto [conn, cerr] = nats::Connect(server.Url());
  ASSERT_FALSE(cerr) << cerr.message();
  {
    // A frozen server cannot answer the flush's ping: a timeout.
    server.Pause();
    Error err = conn.Flush(std::chrono::milliseconds(50));
    server.Resume();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), std::errc::timed_out) << err.message();
    EXPECT_EQ(err.code(), nats::StatusCode(NATS_TIMEOUT)) << err.message();
  }
  ASSERT_FALSE(conn.Flush(tests::kPatience)) << "the server did not come back";
  auto topic = NewSyncTopic<std::string>();
  {
    auto [exp, err] = nats::NewExport(conn, *topic, "two words", nats::StringCodec());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), std::errc::invalid_argument) << err.message();
    EXPECT_EQ(err.code(), nats::Errc::bad_subject) << err.message();
  }
  conn.Close();
  {
    Error err = conn.Flush(std::chrono::milliseconds(50));
    EXPECT_EQ(err.code(), std::errc::not_connected) << err.message();
    auto [exp, eerr] = nats::NewExport(conn, *topic, "fine", nats::StringCodec());
    EXPECT_EQ(eerr.code(), nats::Errc::closed) << eerr.message();
  }
}

}  // namespace
