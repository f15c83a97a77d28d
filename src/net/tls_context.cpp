#include "net/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>
#include <utility>

#include "mbus/errors.hpp"
#include "support/pem_certs.hpp"

namespace net {

namespace {

// Contexts kept at once; past this the oldest goes (connections using it
// hold their own reference, so it lives on until they end).
constexpr size_t kMaxContexts = 16;
// Bytes of certificate chain a peer may send: far above any real chain,
// and what bounds OpenSSL's handshake buffer for a peer that sends more.
constexpr long kMaxCertList = 64 * 1024;
constexpr long kMaxSendFragment = 4096;

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// SHA-256 fetched once: an implicit fetch on every digest costs a lookup
// in OpenSSL's method store under its lock.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

CtxPtr makeContext(const std::string& caPem, std::string& why) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    why = tlsFailureText(SSL_ERROR_SSL, 0);
    return nullptr;
  }
  // Verification runs on every handshake, but the verdict is read after it
  // (SSL_get_verify_result): the handshake completes, so the certificate is
  // there to report even when it fails, and an insecure probe still sees it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Buffers go back while a connection is idle between records: a probe in
  // flight mostly waits, and 1,024 of them would otherwise hold 34 KiB each.
  // Writes leave the connection's buffer in pieces, and that buffer may move.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify has closed, as in plain TCP.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_max_cert_list(ctx.get(), kMaxCertList);
  // A probe's sends are small: records of at most this many plain bytes
  // keep each connection's write buffer at 4 KiB instead of 17 while its
  // ClientHello leaves; a larger send goes out in more records.
  SSL_CTX_set_max_send_fragment(ctx.get(), kMaxSendFragment);
  if (caPem.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    return ctx;
  }
  auto certs = support::parsePemCerts(caPem, why);
  if (!certs) return nullptr;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (auto& cert : *certs) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();  // a certificate given twice is not an error
  return ctx;
}

std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string altNames(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (n->type == GEN_DNS || n->type == GEN_EMAIL || n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->d.ia5;
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.ip);
      char text[INET6_ADDRSTRLEN] = {};
      if ((len == 4 || len == 16) && inet_ntop(len == 4 ? AF_INET : AF_INET6,
                                               ASN1_STRING_get0_data(n->d.ip), text, sizeof text))
        one = text;
    }
    if (one.empty()) continue;
    if (!out.empty()) out += ',';
    out += one;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::optional<int64_t> notAfter(const X509* cert) {
  struct tm t = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&t));
}

struct SocketState {
  int fd;
  bool ended = false;
};

SocketState* stateOf(BIO* b) {
  return static_cast<SocketState*>(BIO_get_data(b));
}

int socketWrite(BIO* b, const char* data, size_t n, size_t* written) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(stateOf(b)->fd, data, n, MSG_NOSIGNAL);
  if (r >= 0) {
    *written = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int socketRead(BIO* b, char* data, size_t n, size_t* read) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(stateOf(b)->fd, data, n, 0);
  if (r > 0) {
    *read = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) stateOf(b)->ended = true;
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
  return 0;
}

long socketCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return stateOf(b)->ended ? 1 : 0;
  return 0;
}

int socketDestroy(BIO* b) {
  delete stateOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Made once for the process and never freed, as OpenSSL's own are.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sonde socket");
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketCtrl);
    BIO_meth_set_destroy(m, socketDestroy);
    return m;
  }();
  return method;
}

}  // namespace

bio_st* socketBio(int fd) {
  BIO* b = BIO_new(socketMethod());
  if (!b) return nullptr;
  BIO_set_data(b, new SocketState{fd});
  BIO_set_init(b, 1);
  return b;
}

ssl_ctx_st* tlsContext(const std::string& caPem, std::string& why) {
  // The process's contexts by their PEM (empty: the system's store), made
  // and used on the loop's one thread only. A probe finds its own by a
  // comparison of the text, cheaper than any digest of it.
  static std::deque<std::pair<std::string, CtxPtr>> contexts;
  for (auto& [pem, ctx] : contexts)
    if (pem == caPem) return ctx.get();
  CtxPtr made = makeContext(caPem, why);
  if (!made) return nullptr;
  if (contexts.size() >= kMaxContexts) contexts.pop_front();
  contexts.emplace_back(caPem, std::move(made));
  return contexts.back().second.get();
}

TlsPeer describePeer(const ssl_st* ssl) {
  TlsPeer peer;
  if (SSL_is_init_finished(ssl)) {
    peer.version = SSL_get_version(ssl);
    if (const char* c = SSL_get_cipher_name(ssl)) peer.cipher = c;
  }
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return peer;
  peer.hasCertificate = true;
  peer.subject = nameText(X509_get_subject_name(leaf));
  peer.issuer = nameText(X509_get_issuer_name(leaf));
  peer.altNames = altNames(leaf);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(leaf, sha256(), md, &n)) peer.fingerprint.assign(reinterpret_cast<char*>(md), n);
  // On the client side the chain holds the leaf too.
  std::optional<int64_t> earliest = notAfter(leaf);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i)
      if (auto t = notAfter(sk_X509_value(chain, i)); t && (!earliest || *t < *earliest))
        earliest = t;
  }
  peer.notAfter = earliest.value_or(0);
  return peer;
}

std::string tlsFailureText(int sslError, int sysErrno) {
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (err) {
    const char* reason = ERR_reason_error_string(err);
    if (reason) return std::string("tls: ") + reason;
    return "tls: error " + std::to_string(ERR_GET_REASON(err));
  }
  if (sslError == SSL_ERROR_SYSCALL && sysErrno)
    return "tls: " + mbus::sysctlErrorStr("recv", sysErrno);
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN)
    return "tls: connection closed";
  return "tls: error " + std::to_string(sslError);
}

}  // namespace net
