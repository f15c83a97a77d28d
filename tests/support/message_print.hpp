#pragma once
// Readable messages in test failures: {0xff0007:u32=3, 7:string="a\x00b"}.
#include <ostream>

#include "mbus/message.hpp"

namespace mbus {
void PrintTo(const message& m, std::ostream* os);
}
