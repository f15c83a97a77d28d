#pragma once
// A plain blocking HTTP/1.1 client for tests: one request per connection,
// the whole answer read until the server closes.
#include <cstdint>
#include <string>

namespace testing_support {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, closed early, timed out)
  std::string headers, body;
};

// Sends raw as it is to address:port (network order address) and reads the
// answer; gives up after limitMs.
HttpAnswer httpExchange(uint32_t address, uint16_t port, const std::string& raw,
                        int limitMs = 10000);
// The same from the local address source (network order; 0: any).
HttpAnswer httpExchangeFrom(uint32_t source, uint32_t address, uint16_t port,
                            const std::string& raw, int limitMs = 10000);
// A connected socket from source (0: any) to address:port; -1 on failure.
int connectFrom(uint32_t source, uint32_t address, uint16_t port);
// GET target (path and query) with the extra header lines given ("Name: v\r\n").
HttpAnswer httpGet(uint32_t address, uint16_t port, const std::string& target,
                   const std::string& headers = "", int limitMs = 10000);
// POST with an empty body.
HttpAnswer httpPost(uint32_t address, uint16_t port, const std::string& target,
                    int limitMs = 10000);

}  // namespace testing_support
