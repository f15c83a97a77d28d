// A hostile TCP peer for the receive-budget benchmark: on each connection it
// sends BYTES bytes and then holds the connection open without a word, until
// it is killed. Prints "port N" once it listens.
//
// Usage: flood_peer ADDRESS BYTES
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: flood_peer ADDRESS BYTES\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
    fprintf(stderr, "flood_peer: bad address %s\n", argv[1]);
    return 2;
  }
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      listen(listener, 4096) < 0) {
    perror("flood_peer: bind/listen");
    return 2;
  }
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  printf("port %u\n", ntohs(sa.sin_port));
  fflush(stdout);
  const std::string flood(strtoul(argv[2], nullptr, 10), 'x');
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A thread each, so that every client is flooded at once, as many
    // hostile peers would. The descriptor is never closed: held.
    std::thread([fd, &flood] {
      for (size_t sent = 0; sent < flood.size();) {
        const ssize_t n = send(fd, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client gave up and closed
        sent += static_cast<size_t>(n);
      }
    }).detach();
  }
}
