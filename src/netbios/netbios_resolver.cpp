#include "netbios/netbios_resolver.hpp"

#include "request/pending_request.hpp"

NetbiosResolver* theResolver = nullptr;

namespace {
class PlaceholderRequest : public PendingRequest {
 public:
  explicit PlaceholderRequest(const mbus::message& msg) {
    request = msg;
    armTimeout();
  }
  using PendingRequest::fail;
};
}  // namespace

void NetbiosResolver::startLookup(const mbus::message& msg) {
  (new PlaceholderRequest(msg))->fail("not implemented");
}

void NetbiosResolver::sendRawDatagram(const mbus::message&) {}

void setUpResolver() {
  theResolver = new NetbiosResolver;
}
