#pragma once
// What a TLS client connection needs besides its socket: the settings of one
// probe, the shared contexts they select, and the facts of the certificate
// the peer presented.
#include <cstdint>
#include <optional>
#include <string>

struct bio_st;
struct ssl_ctx_st;
struct ssl_st;

namespace net {

struct TlsOptions {
  // Sent as SNI and checked against the certificate; empty: neither.
  std::string serverName;
  // Verification errors (chain, name, dates) end the connection.
  bool verify = true;
  // PEM certificates trusted instead of the system's store; empty: the store.
  std::string caPem;
};

// The peer's certificate as a reply reports it.
struct TlsPeer {
  std::string version;  // "TLSv1.3"
  std::string cipher;   // OpenSSL's name of the suite
  bool hasCertificate = false;
  int64_t notAfter = 0;     // earliest notAfter of the presented chain, Unix seconds
  std::string subject;      // leaf, RFC 4514
  std::string issuer;       // leaf, RFC 4514
  std::string altNames;     // leaf subject alternative names, comma-separated
  std::string fingerprint;  // SHA-256 of the leaf's DER, 32 bytes
};

// The process's context for one trust setting, made on first use and kept
// (a few, by the hash of the PEM): one SSL_CTX serves every connection with
// that setting. Null with why set when caPem does not parse.
ssl_ctx_st* tlsContext(const std::string& caPem, std::string& why);

// A BIO reading and writing socket fd: recv and send (MSG_NOSIGNAL, so a
// peer's reset is an error, never SIGPIPE), end of stream kept for OpenSSL.
bio_st* socketBio(int fd);

// The facts of ssl's session; version and cipher once the handshake is done,
// the certificate fields as soon as one was received.
TlsPeer describePeer(const ssl_st* ssl);

// The text of a TLS failure: "tls: <OpenSSL's reason>" from the thread's
// error queue, which it empties; sslError is SSL_get_error's answer and
// sysErrno the errno of a failed system call.
std::string tlsFailureText(int sslError, int sysErrno);

}  // namespace net
