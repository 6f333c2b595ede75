#include "tests/support/loopback.h"

#include "host/socket.h"

namespace testsupport {

std::uint16_t FreeLoopbackPort() {
  std::uint16_t port = 0;
  // Port 0 lets the system choose; the number it chose comes back through port.
  host::Socket probe = host::OpenListener("127.0.0.1", 0, 1, port);
  if (probe == host::kInvalidSocket) return 0;
  host::CloseSocketHandle(probe);
  return port;
}

std::string FetchFromLoopback(std::uint16_t port, const std::string& path) {
  host::Socket socket = host::OpenTcpSocket();
  if (socket == host::kInvalidSocket) return {};
  std::string answer;
  if (host::ConnectIPv4(socket, "127.0.0.1", port) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (host::SendBytes(socket, request.data(), static_cast<int>(request.size())) ==
        static_cast<int>(request.size())) {
      char chunk[4096];
      for (;;) {
        // The 2000 ms bound each wait, not the whole answer, so a server that keeps sending can
        // hold the caller longer.
        host::SocketReadiness ready = host::WaitForSocket(socket, true, false, 2000);
        if (ready.result <= 0) break;
        int n = host::ReceiveBytes(socket, chunk, sizeof chunk);
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  host::CloseSocketHandle(socket);
  return answer;
}

}  // namespace testsupport
