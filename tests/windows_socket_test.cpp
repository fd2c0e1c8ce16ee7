// The listening socket's options and the words for a port that is taken, on a
// real Winsock (under Wine in the cross build).
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "platform/socket.h"

namespace {

namespace platform = tarnquill::platform;

class Winsock : public ::testing::Test {
 protected:
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() override {
    for (auto s : sockets_) ::closesocket(s);
    ::WSACleanup();
  }

  // A TCP socket on every interface, port `port` (0: any free one), set up
  // as the server's or with SO_EXCLUSIVEADDRUSE as another program may. The
  // bind's error code, or 0.
  int bind_listener(unsigned short &port, bool exclusive) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockets_.push_back(s);
    if (exclusive) {
      BOOL yes = TRUE;
      ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes),
                   sizeof(yes));
    } else {
      platform::set_listen_socket_options(static_cast<platform::native_socket>(s));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(s, 4) != 0) {
      return ::WSAGetLastError();
    }
    int size = sizeof(addr);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &size);
    port = ntohs(addr.sin_port);
    return 0;
  }

 private:
  std::vector<SOCKET> sockets_;
};

// Whatever code the system gives for a port that another socket holds (Wine
// says "Access denied." when the holder is exclusive), the message says in
// Korean that the port is in use, the system's words after it.
TEST_F(Winsock, PortHeldByAnotherSocketIsInUseWhateverTheCode) {
  for (bool holder_exclusive : {false, true}) {
    SCOPED_TRACE(holder_exclusive ? "holder with SO_EXCLUSIVEADDRUSE" : "holder as the server");
    unsigned short port = 0;
    ASSERT_EQ(bind_listener(port, holder_exclusive), 0);
    unsigned short same = port;
    const int code = bind_listener(same, false);
    ASSERT_NE(code, 0) << "the port was shared";
    EXPECT_TRUE(platform::is_port_in_use(code)) << code;
    const auto message =
        tarnquill::app::listen_failure_message(port, {code, std::system_category()});
    const auto head = "포트 " + std::to_string(port) +
                      "에서 서버를 시작할 수 없습니다: 다른 프로그램이 이 포트를 이미 쓰고 "
                      "있습니다. (" + platform::socket_error_text(code) + ")\n";
    EXPECT_EQ(message, head);
  }
}

TEST_F(Winsock, OtherErrorsKeepTheSystemWords) {
  const auto message =
      tarnquill::app::listen_failure_message(5001, {WSAEADDRNOTAVAIL, std::system_category()});
  EXPECT_EQ(message, "포트 5001에서 서버를 시작할 수 없습니다: " +
                         platform::socket_error_text(WSAEADDRNOTAVAIL) + "\n");
  EXPECT_FALSE(platform::is_port_in_use(WSAEADDRNOTAVAIL));
}

}  // namespace
