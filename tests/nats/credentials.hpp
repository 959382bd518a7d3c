// Credentials the tests make for themselves: a certificate authority and a
// server certificate for 127.0.0.1 (openssl, Debian package openssl), and a
// user nkey (an ed25519 key from openssl, encoded as the server and the
// client read nkeys). Nothing here is a secret outside the test's folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/nats/server.hpp"

namespace tavrin::tests {

// Runs `argv` (argv[0] a program name looked up on PATH) to its end; true
// if it exited with 0. Its error output goes to `errPath`.
inline bool RunProgram(std::vector<std::string> argv, const std::string& errPath) {
  std::string path = FindProgram(argv[0]);
  if (path.empty()) return false;
  argv[0] = path;
  Child c;
  if (!c.Start(argv, errPath)) return false;
  c.CloseStdin();
  return c.Wait() == 0;
}

struct TlsFiles {
  std::string caFile, certFile, keyFile;
};

// A new certificate authority and a server certificate it signed, valid
// for 127.0.0.1 and localhost, in `dir`; none if openssl is missing or
// failed.
inline std::optional<TlsFiles> MakeTlsFiles(const std::filesystem::path& dir) {
  const std::string err = (dir / "openssl.err").string();
  auto at = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(at("san.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj",
                       "/CN=tavrin test authority"});
  std::vector<std::string> csr = {"openssl", "req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(),
             {"-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
  std::vector<std::string> sign = {
      "openssl",    "x509",           "-req",   "-in",        at("server.csr"),
      "-CA",        at("ca.pem"),     "-CAkey", at("ca.key"), "-CAcreateserial",
      "-out",       at("server.pem"), "-days",  "2",          "-extfile",
      at("san.cnf")};
  if (!RunProgram(ca, err) || !RunProgram(csr, err) || !RunProgram(sign, err)) return std::nullopt;
  return TlsFiles{at("ca.pem"), at("server.pem"), at("server.key")};
}

struct NKey {
  std::string publicKey;  // "U..." (or "O...", "A...") as the server names it
  std::string seedFile;   // holds "SU..." ("SO...", "SA..."), as the client reads it
  std::string seed;       // that seed
  std::string derFile;    // the ed25519 key in DER, for openssl to sign with
};

// The nkey kinds: the first byte of an encoded public key.
inline constexpr uint8_t kNKeyUser = 20 << 3, kNKeyAccount = 0, kNKeyOperator = 14 << 3;

namespace internal {

// CRC-16/XMODEM, the checksum of an encoded nkey.
inline uint16_t NKeyCrc(const std::vector<uint8_t>& b) {
  uint16_t crc = 0;
  for (uint8_t byte : b) {
    crc = static_cast<uint16_t>(crc ^ (byte << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// `raw` with its checksum, in base32 without padding.
inline std::string NKeyEncode(std::vector<uint8_t> raw) {
  uint16_t crc = NKeyCrc(raw);
  raw.push_back(static_cast<uint8_t>(crc & 0xff));
  raw.push_back(static_cast<uint8_t>(crc >> 8));
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : raw) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

inline std::optional<std::vector<uint8_t>> LastBytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < n) return std::nullopt;
  return std::vector<uint8_t>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

}  // namespace internal

// A new nkey of `kind` (a user by default) in `dir`; none if openssl is
// missing or failed.
inline std::optional<NKey> MakeNKey(const std::filesystem::path& dir, const std::string& name,
                                    uint8_t kind = kNKeyUser) {
  const std::string err = (dir / "openssl.err").string();
  const std::string key = (dir / (name + ".der")).string();
  const std::string pub = (dir / (name + ".pub.der")).string();
  if (!RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", key},
                  err) ||
      !RunProgram({"openssl", "pkey", "-in", key, "-inform", "DER", "-pubout", "-outform", "DER",
                   "-out", pub},
                  err)) {
    return std::nullopt;
  }
  // The DER forms end with the 32-byte seed and the 32-byte public key.
  auto seed = internal::LastBytes(key, 32);
  auto publicKey = internal::LastBytes(pub, 32);
  if (!seed || !publicKey) return std::nullopt;
  constexpr uint8_t kSeed = 18 << 3;
  const uint8_t kUser = kind;
  std::vector<uint8_t> rawPublic = {kUser};
  rawPublic.insert(rawPublic.end(), publicKey->begin(), publicKey->end());
  std::vector<uint8_t> rawSeed = {static_cast<uint8_t>(kSeed | (kUser >> 5)),
                                  static_cast<uint8_t>((kUser & 31) << 3)};
  rawSeed.insert(rawSeed.end(), seed->begin(), seed->end());
  NKey k{internal::NKeyEncode(rawPublic), (dir / (name + ".nk")).string(),
         internal::NKeyEncode(rawSeed), key};
  std::ofstream(k.seedFile) << k.seed << "\n";
  return k;
}

namespace internal {

inline std::string Base64Url(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(buffer >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

}  // namespace internal

// A JWT with `claims` (the JSON object's members after "iss" and "sub"),
// issued by `issuer` for `subject`, signed with the issuer's key by openssl;
// none if that failed.
inline std::optional<std::string> MakeJwt(const std::filesystem::path& dir, const NKey& issuer,
                                          const std::string& subject, const std::string& name,
                                          const std::string& nats) {
  static int serial = 0;
  const std::string header = internal::Base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  const std::string claims =
      internal::Base64Url("{\"jti\":\"TAVRINTEST" + std::to_string(++serial) +
                          "\",\"iat\":1700000000,\"iss\":\"" + issuer.publicKey + "\",\"name\":\"" +
                          name + "\",\"sub\":\"" + subject + "\",\"nats\":" + nats + "}");
  const std::string signing = header + "." + claims;
  const std::string in = (dir / "jwt.in").string(), sig = (dir / "jwt.sig").string();
  std::ofstream(in, std::ios::binary) << signing;
  if (!RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", issuer.derFile, "-keyform",
                   "DER", "-in", in, "-out", sig},
                  (dir / "openssl.err").string())) {
    return std::nullopt;
  }
  std::ifstream s(sig, std::ios::binary);
  std::string signature((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
  if (signature.size() != 64) return std::nullopt;
  return signing + "." + internal::Base64Url(signature);
}

// A server in operator mode and a user of it: the server's configuration
// (operator JWT, the account preloaded) and the user's credentials file.
struct Operator {
  std::string config;
  std::string credentialsFile;
  std::string userSeed;
};

inline std::optional<Operator> MakeOperator(const std::filesystem::path& dir) {
  auto op = MakeNKey(dir, "operator", kNKeyOperator);
  auto account = MakeNKey(dir, "account", kNKeyAccount);
  auto user = MakeNKey(dir, "creds-user", kNKeyUser);
  auto system = MakeNKey(dir, "system", kNKeyAccount);  // JetStream needs one
  if (!op || !account || !user || !system) return std::nullopt;
  auto opJwt = MakeJwt(dir, *op, op->publicKey, "tavrin-op", R"({"type":"operator","version":2})");
  auto accJwt =
      MakeJwt(dir, *op, account->publicKey, "tavrin-account",
              R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,)"
              R"("exports":-1,"wildcards":true,"conn":-1,"leaf":-1},)"
              R"("default_permissions":{"pub":{},"sub":{}},"type":"account","version":2})");
  auto userJwt = MakeJwt(dir, *account, user->publicKey, "tavrin-user",
                         R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,)"
                         R"("type":"user","version":2})");
  auto sysJwt =
      MakeJwt(dir, *op, system->publicKey, "SYS",
              R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,)"
              R"("exports":-1,"wildcards":true,"conn":-1,"leaf":-1},)"
              R"("default_permissions":{"pub":{},"sub":{}},"type":"account","version":2})");
  if (!opJwt || !accJwt || !userJwt || !sysJwt) return std::nullopt;
  Operator o;
  o.config = "operator: \"" + *opJwt + "\"\nsystem_account: " + system->publicKey +
             "\nresolver: MEMORY\nresolver_preload: {\n  " + account->publicKey + ": \"" + *accJwt +
             "\"\n  " + system->publicKey + ": \"" + *sysJwt + "\"\n}\n";
  o.credentialsFile = (dir / "user.creds").string();
  o.userSeed = user->seed;
  std::ofstream(o.credentialsFile) << "-----BEGIN NATS USER JWT-----\n"
                                   << *userJwt << "\n------END NATS USER JWT------\n\n"
                                   << "-----BEGIN USER NKEY SEED-----\n"
                                   << user->seed << "\n------END USER NKEY SEED------\n";
  return o;
}

}  // namespace tavrin::tests
