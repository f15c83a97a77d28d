#pragma once
// A network namespace of the calling thread's own, with its loopback
// interface up: from there only 127.0.0.0/8 and ::1 are reachable, and
// nothing the thread sends can leave the host.
#include <string>

namespace testkit {

// False with a reason when the system refuses (it needs CAP_SYS_ADMIN).
bool enterNetworkNamespace(std::string& why);

}  // namespace testkit
