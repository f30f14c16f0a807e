#pragma once
// Binding the stand-ins' HTTP servers to 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>

namespace mnemix::standin {

// The HTTP library listens with a backlog of 5 and offers no way to change it. Engines under load open a new
// connection per request, and a connection attempt the full queue drops is retried by the kernel only a
// second later, which shows as one-second stalls in anything measured against a stand-in. Listening again
// on the bound socket with a deeper queue is allowed on Linux; the socket is found by its local port.
inline void deepen_listen_queue(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
      continue;
    sockaddr_in addr{};
    len = sizeof(addr);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port)
      continue;
    ::listen(static_cast<int>(fd), 256);
  }
  closedir(dir);
}

// Binds `server` to 127.0.0.1:`port` (0: any free port) with a deep listen queue; the bound port, or -1.
inline int bind_loopback(httplib::Server& server, int port) {
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound > 0) deepen_listen_queue(bound);
  return bound;
}

}  // namespace mnemix::standin
