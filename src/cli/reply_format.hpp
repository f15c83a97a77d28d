#pragma once
// How replies are shown: one line per reply, human or JSON Lines.
#include <string>

#include "mbus/message.hpp"

namespace cli {

enum class Command { Tcp, Udp, Netbios, Send, Call };
const char* commandName(Command c);

// ok, failed, timeout or error, from the reply's reserved fields.
std::string replyStatus(const mbus::message& reply);
bool replySucceeded(const mbus::message& reply);

std::string formatHuman(Command cmd, const std::string& target, const mbus::message& reply);
std::string formatJson(Command cmd, const std::string& target, const mbus::message& reply);

// Command 4 is never answered: the line says what was sent.
std::string formatSent(const std::string& target, size_t bytes, bool json);

// Byte strings shown in JSON as Latin-1: each byte becomes the code point of
// the same value.
std::string latin1ToUtf8(const std::string& bytes);

}  // namespace cli
