// A flood of refused uploads for the benchmark (POSIX): COUNT connections to
// 127.0.0.1:PORT from the given loopback addresses in turn, each sending the
// head of a conversion request that announces a huge body and then its bytes
// as fast as the socket takes them. A connection the server ends is made
// again at once. Runs until it is terminated; prints the bytes it sent.
//   bench_refused_flood PORT COUNT ADDRESS...

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopped = 0;
void stop(int) { stopped = 1; }

const std::string HEAD =
    "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: multipart/form-data; boundary=x\r\n"
    "Content-Length: 1000000000000\r\n\r\n";

int connect_from(const char *from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<unsigned short>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0 ||
      ::send(fd, HEAD.data(), HEAD.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(HEAD.size())) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT ADDRESS...\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::atoi(argv[2]));
  std::vector<const char *> from(argv + 3, argv + argc);
  ::signal(SIGTERM, stop);
  ::signal(SIGINT, stop);
  std::vector<pollfd> fds(count);
  std::size_t turn = 0;
  for (auto &p : fds) {
    p.fd = connect_from(from[turn++ % from.size()], port);
    p.events = POLLOUT;
  }
  static char chunk[64 * 1024];
  unsigned long long sent = 0;
  while (!stopped) {
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (auto &p : fds) {
      if (p.fd < 0) {
        p.fd = connect_from(from[turn++ % from.size()], port);
        continue;
      }
      if (p.revents == 0) continue;
      const auto n = ::send(p.fd, chunk, sizeof chunk, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<unsigned long long>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(p.fd);
        p.fd = connect_from(from[turn++ % from.size()], port);
      }
      p.revents = 0;
    }
  }
  std::printf("%llu\n", sent);
  return 0;
}
