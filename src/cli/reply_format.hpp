#pragma once
// How replies are shown: one line per reply, human or JSON Lines.
#include <cstdint>
#include <optional>
#include <string>

#include "mbus/message.hpp"

namespace cli {

enum class Command { Tcp, Udp, Netbios, Send, Call };
const char* commandName(Command c);

// ok, failed, timeout or error, from the reply's reserved fields.
std::string replyStatus(const mbus::message& reply);
bool replySucceeded(const mbus::message& reply);

// What a line may tell beyond the reply itself.
struct FormatContext {
  // The command as sent (its patterns name what a step waited for); null: none.
  const mbus::message* request = nullptr;
  // Human form: received bytes on success, netbios: the whole name table.
  bool verbose = false;
  // Milliseconds the client waited for the reply: the elapsed time of a
  // reply that carries none (a timeout).
  std::optional<uint32_t> waitedMs;
  // Unix seconds a certificate's days left are counted from; 0: the clock.
  int64_t now = 0;
};

// Why a reply did not succeed, in words that many replies share (no target,
// no bytes received), for the summary of a sweep: "connect: Connection
// refused", "step 2: connection closed", "step 1: waiting for /\+OK/",
// "cannot resolve: Domain name not found". Empty when the reply gives no
// reason (a timeout of a lookup).
std::string replyReason(Command cmd, const mbus::message& reply, const FormatContext& ctx = {});

std::string formatHuman(Command cmd, const std::string& target, const mbus::message& reply,
                        const FormatContext& ctx = {});
// One JSON object. Every line of a command has the same keys (null where a
// reply has no value): tcp code, command, connected, elapsed_ms, received,
// status, step, target, text, and when the request asks for TLS cert_issuer,
// cert_not_after, cert_san, cert_sha256, cert_subject, tls_cipher,
// tls_version; udp the same without connected; netbios code,
// command, elapsed_ms, group, mac, name, names, status, target, text.
std::string formatJson(Command cmd, const std::string& target, const mbus::message& reply,
                       const FormatContext& ctx = {});

// Command 4 is never answered: the line says what was sent. JSON keys:
// bytes, command, status ("sent"), target.
std::string formatSent(const std::string& target, size_t bytes, bool json);

// Byte strings shown in JSON as Latin-1: each byte becomes the code point of
// the same value.
std::string latin1ToUtf8(const std::string& bytes);

}  // namespace cli
