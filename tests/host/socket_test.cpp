// Socket errors by name: the system's error numbers each map to the name of
// the same meaning, and real loopback sockets report the failures callers
// act on (would block, refused, reset) under those names.
#include "host/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace host {
namespace {

struct ErrorCase {
  int systemError;
  SocketError error;
};

#if defined(_WIN32)
// Winsock's own numbers (WSAEINTR is 10004, ...): the system's errors here.
TEST(SocketErrorFromSystem, NamesEverySystemErrorOfTheTable) {
  const ErrorCase cases[] = {
      {0, SocketError::kNone},
      {10004, SocketError::kInterrupted},
      {10014, SocketError::kBadAddress},
      {10022, SocketError::kInvalidArgument},
      {10035, SocketError::kWouldBlock},
      {10036, SocketError::kInProgress},
      {10037, SocketError::kAlreadyInProgress},
      {10038, SocketError::kNotSocket},
      {10040, SocketError::kMessageTooLong},
      {10045, SocketError::kNotSupported},
      {10050, SocketError::kNetworkDown},
      {10051, SocketError::kNetworkUnreachable},
      {10052, SocketError::kNetworkReset},
      {10053, SocketError::kConnectionAborted},
      {10054, SocketError::kConnectionReset},
      {10056, SocketError::kAlreadyConnected},
      {10057, SocketError::kNotConnected},
      {10058, SocketError::kShutDown},
      {10060, SocketError::kTimedOut},
      {10061, SocketError::kConnectionRefused},
      {10065, SocketError::kHostUnreachable},
      // Without a name, but a failure all the same: never kNone.
      {10064, SocketError::kOther},  // WSAEHOSTDOWN
      {2, SocketError::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorFromSystem(c.systemError), c.error) << c.systemError;
  }
}
#else
TEST(SocketErrorFromSystem, NamesEverySystemErrorOfTheTable) {
  const ErrorCase cases[] = {
      {0, SocketError::kNone},
      {EINTR, SocketError::kInterrupted},
      {EFAULT, SocketError::kBadAddress},
      {EINVAL, SocketError::kInvalidArgument},
      {EAGAIN, SocketError::kWouldBlock},
      {EWOULDBLOCK, SocketError::kWouldBlock},
      {EINPROGRESS, SocketError::kInProgress},
      {EALREADY, SocketError::kAlreadyInProgress},
      {ENOTSOCK, SocketError::kNotSocket},
      {EMSGSIZE, SocketError::kMessageTooLong},
      {EOPNOTSUPP, SocketError::kNotSupported},
      {ENETDOWN, SocketError::kNetworkDown},
      {ENETUNREACH, SocketError::kNetworkUnreachable},
      {ENETRESET, SocketError::kNetworkReset},
      {ECONNABORTED, SocketError::kConnectionAborted},
      {ECONNRESET, SocketError::kConnectionReset},
      {EISCONN, SocketError::kAlreadyConnected},
      {ENOTCONN, SocketError::kNotConnected},
      {EPIPE, SocketError::kShutDown},
      {ESHUTDOWN, SocketError::kShutDown},
      {ETIMEDOUT, SocketError::kTimedOut},
      {ECONNREFUSED, SocketError::kConnectionRefused},
      {EHOSTUNREACH, SocketError::kHostUnreachable},
      // Without a name, but a failure all the same: never kNone.
      {ENOENT, SocketError::kOther},
      {EHOSTDOWN, SocketError::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorFromSystem(c.systemError), c.error) << c.systemError;
  }
}
#endif

class LoopbackSockets : public ::testing::Test {
 protected:
  ~LoopbackSockets() override {
    CloseSocketHandle(client_);
    CloseSocketHandle(peer_);
    CloseSocketHandle(listener_);
  }
  // client_ connected to peer_ through listener_.
  void Pair() {
    std::uint16_t port = 0;
    listener_ = OpenListener("127.0.0.1", 0, 4, port);
    ASSERT_NE(listener_, kInvalidSocket);
    client_ = OpenTcpSocket();
    ASSERT_EQ(ConnectIPv4(client_, "127.0.0.1", port), 0);
    peer_ = AcceptConnection(listener_);
    ASSERT_NE(peer_, kInvalidSocket);
  }
  Socket listener_ = kInvalidSocket;
  Socket client_ = kInvalidSocket;
  Socket peer_ = kInvalidSocket;
  char buffer_[64] = {};
};

TEST_F(LoopbackSockets, RefusedConnectIsNamedAndNeverReadsAsConnected) {
  std::uint16_t port = 0;
  listener_ = OpenListener("127.0.0.1", 0, 1, port);
  CloseSocketHandle(listener_);
  listener_ = kInvalidSocket;

  client_ = OpenTcpSocket();
  ASSERT_EQ(SetNonBlocking(client_, true), 0);
  if (ConnectIPv4(client_, "127.0.0.1", port) != 0) {
    const SocketError started = LastSocketError();
    if (started == SocketError::kWouldBlock) {
      // The refusal arrives later, as the pending error of a finished connect.
      SocketReadiness ready = WaitForSocket(client_, true, true, 5000);
      ASSERT_EQ(ready.result, 1);
      EXPECT_EQ(PendingSocketError(client_), SocketError::kConnectionRefused);
    } else {
      EXPECT_EQ(started, SocketError::kConnectionRefused);
    }
  } else {
    ADD_FAILURE() << "connected to a closed port";
  }
  // Not an address at all.
  EXPECT_EQ(ConnectIPv4(client_, "127.0.0.256", port), -1);
  EXPECT_EQ(LastSocketError(), SocketError::kInvalidArgument);
}

TEST_F(LoopbackSockets, WouldBlockThenResetAndSuccessLeavesTheLastError) {
  Pair();
  EXPECT_EQ(PendingSocketError(client_), SocketError::kNone);
  ASSERT_EQ(SetNonBlocking(client_, true), 0);
  EXPECT_EQ(ReceiveBytes(client_, buffer_, sizeof buffer_), -1);
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);
  // A successful call leaves the last error as it was.
  EXPECT_EQ(SendBytes(client_, "x", 1), 1);
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);

  AbortSocketHandle(peer_);
  peer_ = kInvalidSocket;
  ASSERT_EQ(WaitForSocket(client_, true, false, 5000).result, 1);
  EXPECT_EQ(ReceiveBytes(client_, buffer_, sizeof buffer_), -1);
  EXPECT_EQ(LastSocketError(), SocketError::kConnectionReset);
}

}  // namespace
}  // namespace host
