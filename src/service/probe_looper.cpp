/*
 * Gives the probe service its bus behaviour on top of mbus::Looper. The constructor declares the
 * service's fields. handleCmd checks a request's TLS settings when it carries any, then routes it
 * by command code to the TCP or UDP probe, the NetBIOS resolver or the base runtime. applySettings
 * stores the instance name, and addReplyFields stamps it on replies. prepareService must run after
 * construction and before commands arrive.
 */
#include "service/probe_looper.hpp"

#include "mbus/errors.hpp"
#include "netbios/netbios_resolver.hpp"
#include "probe/receive_budget.hpp"
#include "probe/tcp_probe.hpp"
#include "probe/udp_probe.hpp"
#include "protocol/fields.hpp"
#include "protocol/probe_script.hpp"

ProbeLooper::ProbeLooper() : mbus::Looper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) {
  declareServiceFields();
}

void ProbeLooper::handleCmd(const mbus::message& msg, unsigned arg) {
  // Only a request that carries TLS settings has them checked: the others
  // pay nothing for it.
  for (uint32_t id :
       {FLD_TLS, FLD_STARTTLS, FLD_SERVER_NAME, FLD_TLS_INSECURE, FLD_CA_PEM, FLD_MIN_CERT_DAYS}) {
    // The loop breaks after the first TLS field found, so a request with both FLD_TLS and
    // FLD_CA_PEM builds and checks its script once.
    if (!msg.has(id)) continue;
    if (auto why = protocol::ProbeScript::fromRequest(msg).requestProblem())
      return replyMessage(msg, mbus::errorMsg(mbus::ERR_BAD_MESSAGE, "bad message: " + *why));
    break;
  }
  switch (msg.get<mbus::u32_id>(FLD_CMD)) {
    case CMD_TCP_PROBE:
      TcpProbe::start(*this, msg);
      break;
    case CMD_UDP_PROBE:
      UdpProbe::start(*this, msg);
      break;
    case CMD_NETBIOS_LOOKUP:
      theResolver->startLookup(msg);
      break;
    case CMD_SEND_DATAGRAM:
      theResolver->sendRawDatagram(msg);
      break;
    default:
      mbus::Looper::handleCmd(msg, arg);
  }
}

void ProbeLooper::applySettings(const mbus::RuntimeSettings& settings) {
  // With no receive budget in the settings, the current limit stays as it is.
  if (settings.receiveBudget) theReceiveBudget().setLimit(*settings.receiveBudget);
  // Always replaced, so settings with an empty name stop the field being added to replies.
  instance_ = settings.instanceName;
}

void ProbeLooper::addReplyFields(mbus::message& reply) {
  if (!instance_.empty()) reply.insert<mbus::string_id>(FLD_INSTANCE, instance_);
}

void prepareService(ProbeLooper& looper) {
  for (uint32_t cmd : {CMD_TCP_PROBE, CMD_UDP_PROBE, CMD_NETBIOS_LOOKUP, CMD_SEND_DATAGRAM})
    looper.policyTable().set_policy(cmd, PROBE_POLICY);
  setUpResolver(looper);
}
