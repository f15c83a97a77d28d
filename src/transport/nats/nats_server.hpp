#pragma once
// The service's side of a NATS bus. Every instance takes commands from
// "sonde.cmd" in queue group "sonde" (each command reaches one instance) and
// from "sonde.cmd.<name>" (this instance only), and answers on the
// request's reply subject. The broker's authentication is the gate: a sender
// on the bus is granted every permission bit.
#include <memory>
#include <string>

#include "mbus/looper.hpp"

namespace transport {

inline constexpr const char* kNatsCommandSubject = "sonde.cmd";
inline constexpr const char* kNatsQueueGroup = "sonde";

class NatsServerCore;

class NatsServer : public mbus::ServerTransport {
 public:
  // name: the instance name (SONDE_NAME, else the host name).
  static std::unique_ptr<NatsServer> open(mbus::Looper& looper, const std::string& url,
                                          const std::string& name, std::string& error);
  ~NatsServer() override;
  const char* name() const override { return "nats"; }
  // Drains the subscriptions: the commands already on their way still come.
  void stopTaking() override;
  // Every command on its way came in (or the server is gone).
  bool settled() const override;
  // The broker confirmed every reply (its drain answered a PING sent
  // behind them and closed the connection), or gave no word within a few
  // seconds, or the connection is gone.
  bool flushed() const override;
  // Answers any request still open "service stopping", says how many bytes
  // of replies the broker did not confirm, and lets go of the connection.
  // Runs no loop pass.
  void close() override;
  bool connected() const override;

 private:
  explicit NatsServer(std::unique_ptr<NatsServerCore> core);
  std::unique_ptr<NatsServerCore> core_;
};

}  // namespace transport
