#pragma once
// A network (and mount) namespace of the test's own, so that peers can
// listen on ::1 or on port 53 and a name server can be named in
// /etc/resolv.conf without touching the host. The programs the test starts
// inherit it. Must be entered while the process has one thread.
#include <string>

namespace testing_support {

// Enters fresh network and mount namespaces with the loopback interface up
// (127.0.0.0/8 and ::1). False with a reason when the system refuses.
bool enterPrivateNetwork(std::string& why);
// Makes /etc/resolv.conf, inside the private mount namespace, name only
// the server at address.
bool useNameServer(const std::string& address, const std::string& scratchFile, std::string& why);

}  // namespace testing_support
