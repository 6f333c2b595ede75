/*
 * Runs the socket helpers against real loopback connections and checks the numbers they give back,
 * after table checks of the plain functions that read addresses and put error codes into words.
 * Most connection tests call Pair first, then make the far end send, close or reset and look at
 * what the send or receive helper reports. Stops come from a second thread through an atomic flag,
 * so a wait of ten minutes ends after some milliseconds. The fixture's destructor closes the
 * handles that are left, also when a test ends early.
 */
#include "downlib/http/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/downlib/http/http_fixture.h"
#include "tests/support/http_test_server.h"

namespace downlib::testing {
namespace {

using namespace std::chrono_literals;

TEST(IsDottedQuad, AcceptsOnlyFourDecimalPiecesUpTo255) {
  struct Case {
    const char* text;
    bool dotted;
  } cases[] = {
      {"192.0.2.10", true},       {"0.0.0.0", true},    {"255.255.255.255", true},
      {"010.001.000.001", true},  {"1.2.3.4.", true},  // an empty piece after a final dot is none
      {"192.0.2.10:8088", false}, {"256.1.1.1", false}, {"1.2.3", false},
      {"1.2.3.4.5", false},       {"1..2.3", false},    {"1.2.3.", false},
      {"1234.1.1.1", false},      {"a.b.c.d", false},   {"", false},
      {".1.2.3", false},          {"localhost", false}, {"1.2.3.-4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDottedQuad(c.text), c.dotted);
  }
}

// A code is the Winsock number with its sign turned, so 10054 becomes -10054. Names without a code
// of their own, such as kConnectionRefused, fall to -1 and get the text for an unknown error.
TEST(MapSocketError, EverySocketErrorKeepsItsWinsockCodeAndText) {
  using host::SocketError;
  struct Case {
    SocketError error;
    std::int32_t code;
    const char* text;
  } cases[] = {
      {SocketError::kNone, -1, "未知错误"},
      {SocketError::kInterrupted, -10004, "一个封锁操作被对 WSACancelBlockingCall 的调用中断。"},
      {SocketError::kBadAddress, -10014,
       "系统检测到在一个调用中尝试使用指针参数时的无效指针地址。"},
      {SocketError::kInvalidArgument, -10022, "过程调用无效。"},
      {SocketError::kWouldBlock, -10035, "无法立即完成一个非阻挡性套接字操作。"},
      {SocketError::kInProgress, -10036, "目前正在执行一个阻挡性操作。"},
      {SocketError::kAlreadyInProgress, -1, "未知错误"},
      {SocketError::kNotSocket, -10038, "在一个非套接字上尝试了一个操作。"},
      {SocketError::kMessageTooLong, -10040, "用户用于接收数据报的缓冲器比数据报小。"},
      {SocketError::kNotSupported, -10045, "参考的对象类型不支持尝试的操作。"},
      {SocketError::kNetworkDown, -10050, "套接字操作遇到了一个已死的网络。"},
      {SocketError::kNetworkUnreachable, -1, "未知错误"},
      {SocketError::kNetworkReset, -10052,
       "当该操作在进行中，由于保持活动的操作检测到一个故障，该连接中断。"},
      {SocketError::kConnectionAborted, -10053, "您的主机中的软件放弃了一个已建立的连接。"},
      {SocketError::kConnectionReset, -10054, "远程主机强迫关闭了一个现有的连接。"},
      {SocketError::kAlreadyConnected, -10056, "未知错误"},  // a code, but no row of text
      {SocketError::kNotConnected, -10057,
       "由于套接字没有连接并且(当使用一个 sendto "
       "调用发送数据报套接字时)没有提供地址，发送或接收数据的请求没有被接受"},
      {SocketError::kShutDown, -10058,
       "由于以前的关闭调用，套接字在那个方向已经关闭，发送或接收数据的请求没有被接受。"},
      {SocketError::kTimedOut, -10060,
       "由于连接方在一段时间后没有正确答复或连接的主机没有反应，连接尝试失败。"},
      {SocketError::kConnectionRefused, -1, "未知错误"},
      {SocketError::kHostUnreachable, -1, "未知错误"},
      {SocketError::kOther, -1, "未知错误"},
  };
  // Every name has its row, so a new one cannot reach the texts unnoticed.
  std::set<int> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.error));
    // insert gives false in second for a value already in the set, so a name listed twice fails
    // here.
    EXPECT_TRUE(listed.insert(static_cast<int>(c.error)).second);
    EXPECT_EQ(MapSocketError(c.error), c.code);
    // The text is looked up by the mapped code and not by the error's name, so the two functions
    // are tested as the chain they form.
    EXPECT_EQ(SocketErrorText(MapSocketError(c.error)), c.text);
  }
  // The walk needs enumerators without gaps and kOther as the last of them; a name placed after
  // kOther would not be visited.
  for (int e = 0; e <= static_cast<int>(SocketError::kOther); ++e) {
    EXPECT_EQ(listed.count(e), 1u) << "no row for socket error " << e;
  }
}

// The small negative numbers have texts of their own, and the gaps between them, such as -11 and
// -20, give the text for an unknown error. So do 0 and positive numbers, so every code asked for
// here gets some text.
TEST(SocketErrorText, OwnCodesFirstThenTheWinsockTable) {
  struct Case {
    std::int32_t code;
    const char* text;
  } cases[] = {
      {-1, "未知错误"},
      {-2, "位置错误"},
      {-3, "设置或获得SOCK状态出错"},
      {-4, "空指针错误"},
      {-5, "等待接收或发送数据错误"},
      {-6, "等待接收或发送数据超时"},  // not the table's "SELECT超时."
      {-7, "发送数据错误"},
      {-8, "接收数据错误"},
      {-9, "FD_ISSET 找不到需要的SOCK"},
      {-10, "接收数据超时"},
      {-11, "未知错误"},
      {-20, "未知错误"},
      {-21, "读MMS数据错误"},
      {-22, "有错误发生"},
      {0, "未知错误"},
      {5, "未知错误"},
      {-10056, "未知错误"},  // mapped, but without a row
      {-10054, "远程主机强迫关闭了一个现有的连接。"},
      {-10093, "应用程序没有调用 WSAStartup，或者 WSAStartup 失败。"},
      {-10057,
       "由于套接字没有连接并且(当使用一个 sendto "
       "调用发送数据报套接字时)没有提供地址，发送或接收数据的请求没有被接受"},
      {-10058, "由于以前的关闭调用，套接字在那个方向已经关闭，发送或接收数据的请求没有被接受。"},
      {-10060, "由于连接方在一段时间后没有正确答复或连接的主机没有反应，连接尝试失败。"},
      {-10035, "无法立即完成一个非阻挡性套接字操作。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(SocketErrorText(c.code), c.text);
  }
}

TEST(ResolveHost, GivesDottedIPv4Text) {
  EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
  // localhost may stand for ::1 as well, yet this function has to give the IPv4 text.
  EXPECT_EQ(ResolveHost("localhost"), "127.0.0.1");
  EXPECT_EQ(ResolveHost(""), std::nullopt);
  // A label longer than 63 characters fails before any query leaves the machine.
  EXPECT_EQ(ResolveHost(std::string(70, 'a') + ".invalid"), std::nullopt);
}

TEST(ResolveHostAddresses, GivesEveryFamilyWithoutRepeats) {
  EXPECT_EQ(ResolveHostAddresses("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ResolveHostAddresses("::1"), std::vector<std::string>{"::1"});
  const std::vector<std::string> local = ResolveHostAddresses("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size());
  EXPECT_TRUE(ResolveHostAddresses("").empty());
  EXPECT_TRUE(ResolveHostAddresses("[::1]").empty()) << "brackets belong to URLs, not names";
  EXPECT_TRUE(ResolveHostAddresses(std::string(70, 'a') + ".invalid").empty());
}

// All handles start out invalid, and the destructor passes each to its close function. A test that
// closes or aborts peer itself must therefore set it back to kInvalidSocket, or the handle would
// be closed twice, and its number might by then belong to another socket.
class SocketLayer : public OpenFixture {
 protected:
  // A connected pair: this side (socket) and the server's accepted side.
  void Pair() {
    std::uint16_t port = 0;
    // Port 0 lets the system pick a free port, which comes back through port, so tests running
    // side by side do not collide.
    listener = host::OpenListener("127.0.0.1", 0, 4, port);
    ASSERT_NE(listener, host::kInvalidSocket);
    socket = NewSocket();
    ASSERT_NE(socket, kNoSocket);
    // A stop flag that stays 0. ConnectTimesOutAndStops shows that storing 1 in such a flag ends
    // the wait.
    std::atomic<std::int32_t> never{0};
    ASSERT_EQ(ConnectWithTimeout(socket, "127.0.0.1", port, 2000, never, 1), 0);
    // One thread is enough for both sides: the system completes the connection in the listener's
    // queue, so the connect above returns before anyone accepts.
    peer = host::AcceptConnection(listener);
    ASSERT_NE(peer, host::kInvalidSocket);
  }
  // An ASSERT in a helper leaves only the helper. After a failure here the test body runs on, and
  // its own checks fail next.
  void PeerSends(std::string_view bytes) {
    ASSERT_EQ(host::SendBytes(peer, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  ~SocketLayer() override {
    CloseSocket(socket);
    host::CloseSocketHandle(peer);
    host::CloseSocketHandle(listener);
  }
  host::Socket listener = host::kInvalidSocket;
  host::Socket peer = host::kInvalidSocket;
  SocketHandle socket = kNoSocket;
  // Larger than the greatest count a test asks for, which is 4096.
  char buffer[8192] = {};
};

// The expected -1 fits MapSocketError, where a refused connection has no code of its own and
// becomes -1.
TEST_F(SocketLayer, ConnectFailsAtOnceOnARefusedPort) {
  socket = NewSocket();
  std::atomic<std::int32_t> never{0};
  // A long time-out: a refusal must not wait it out (the test would hit the
  // ctest bound long before 200 s).
  EXPECT_EQ(ConnectWithTimeout(socket, "127.0.0.1", ClosedPort(), 200000, never, 1), -1);
}

TEST_F(SocketLayer, ConnectReadsAddressesAsIsDottedQuadDoes) {
  std::uint16_t port = 0;
  // The connections made below are never accepted. Three of the five rows succeed and stay in the
  // listener's queue, which has room for them.
  listener = host::OpenListener("127.0.0.1", 0, 8, port);
  std::atomic<std::int32_t> never{0};
  struct Case {
    const char* address;
    std::int32_t result;
  } cases[] = {
      {"127.0.0.1", 0},      {"127.000.000.001", 0},  // decimal, not octal
      {"127.0.0.1.", 0},     {"127.0.0.256", -10022},
      {"localhost", -10022},  // names are resolved before, never here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each row needs a socket of its own, because one that is already connected cannot connect
    // again.
    SocketHandle s = NewSocket();
    EXPECT_EQ(ConnectWithTimeout(s, c.address, port, 2000, never, 1), c.result);
    CloseSocket(s);
  }
}

// A new socket is IPv4; a connect to an IPv6 address makes it IPv6 under the
// same handle, so a refusal is reported as such (not as a wrong family).
TEST_F(SocketLayer, ConnectToAnIPv6AddressUsesThatFamily) {
  if (ResolveHostAddresses("::1").empty()) GTEST_SKIP() << "no IPv6 on this machine";
  std::uint16_t port = 0;
  listener = host::OpenListener("::1", 0, 4, port);
  ASSERT_NE(listener, host::kInvalidSocket);
  socket = NewSocket();
  const SocketHandle before = socket;
  std::atomic<std::int32_t> never{0};
  ASSERT_EQ(ConnectWithTimeout(socket, "::1", port, 2000, never, 1), 0);
  // Callers keep the handle they had, so the change of family must not give them another number.
  EXPECT_EQ(socket, before);
  peer = host::AcceptConnection(listener);
  ASSERT_NE(peer, host::kInvalidSocket);
  PeerSends("v6");
  std::int32_t budget = 1;
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 2, 2, 2000, buffer, &budget, false, nullptr), 2);
  EXPECT_EQ(std::string(buffer, 2), "v6");
  EXPECT_EQ(ConnectWithTimeout(socket, "[::1]", port, 2000, never, 1), -10022)
      << "brackets belong to URLs, not addresses";
}

TEST_F(SocketLayer, ConnectTimesOutAndStops) {
  UnansweringPort silent;
  // Both halves share this flag. It is still 0 in the first half, so that connect can only end by
  // its time-out.
  std::atomic<std::int32_t> flag{0};
  socket = NewSocket();
  // 5 ms still makes one 10 ms wait.
  EXPECT_EQ(ConnectWithTimeout(socket, "127.0.0.1", silent.Port(), 5, flag, 1),
            kSocketConnectTimedOut);
  CloseSocket(socket);

  socket = NewSocket();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    flag.store(1);
  });
  // The time-out is 600000 ms, ten minutes, so a return soon after the 50 ms pause can only come
  // from the flag.
  EXPECT_EQ(ConnectWithTimeout(socket, "127.0.0.1", silent.Port(), 600000, flag, 1),
            kSocketStopped);
  // The thread works on flag by reference and must end before flag goes out of scope. Destroying a
  // thread that was not joined would also end the whole program.
  stopper.join();
}

TEST_F(SocketLayer, ConnectLeavesTheSocketBlocking) {
  Pair();
  // A blocking socket waits in recv; prove it by a receive that gets the
  // bytes sent a little later rather than failing with would-block.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    PeerSends("x");
  });
  // Calls the plain receive on purpose: ReceiveWithTimeout also works on a non-blocking socket, so
  // it would hide a connect that left the socket in that mode.
  EXPECT_EQ(host::ReceiveBytes(socket, buffer, 1), 1);
  later.join();
}

TEST_F(SocketLayer, SendTimesOutWhenThePeerReadsNothing) {
  Pair();
  // Fill both socket buffers: the peer never reads.
  (void)host::SetNonBlocking(socket, true);
  std::string block(65536, 'x');
  // Non-blocking mode is what ends this loop. Once the buffers are full the send gives no positive
  // count any more, where a blocking send would wait without end.
  while (host::SendBytes(socket, block.data(), static_cast<int>(block.size())) > 0) {
  }
  EXPECT_EQ(SendWithTimeout(socket, 50, 10, block.data()), kSocketSendWaitTimedOut);
  // A negative time-out has to run out too. Many socket calls read -1 as waiting without limit,
  // which would hang here.
  EXPECT_EQ(SendWithTimeout(socket, -1, 10, block.data()), kSocketSendWaitTimedOut);
}

TEST_F(SocketLayer, SendToAResetPeerGivesItsMappedError) {
  Pair();
  // An abort resets the connection instead of closing it in order, so this side gets an error and
  // not a plain end of data.
  host::AbortSocketHandle(peer);
  peer = host::kInvalidSocket;
  std::int32_t code = 0;
  // The first send may still be accepted; the one after the reset fails.
  for (int i = 0; i < 50 && code >= 0; ++i) {
    // Up to 50 tries with pauses of 10 ms give the reset about half a second to arrive. The loop
    // ends with the first negative code.
    code = SendWithTimeout(socket, 1000, 5, "hello");
    if (code >= 0) std::this_thread::sleep_for(10ms);
  }
  // The moment at which the reset is noticed decides between the two codes: connection reset, or
  // sending already shut down.
  EXPECT_TRUE(code == -10054 || code == -10058) << code;
}

TEST_F(SocketLayer, ReceiveWithReadBudgetReturnsAfterTheFirstRead) {
  Pair();
  PeerSends("HTTP/1.1 200");
  // A budget of one read makes the call return the 12 bytes that are there, although 4096 are
  // wanted, instead of waiting for more. The budget is counted down to 0.
  std::int32_t budget = 1;
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 4096, 4096, 2000, buffer, &budget, false, nullptr),
            12);
  EXPECT_EQ(budget, 0);
  EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200");
}

TEST_F(SocketLayer, ReceiveReadsInCappedPiecesUntilTheWantedCount) {
  Pair();
  PeerSends("0123456789abcdef");
  std::int32_t budget = 100;
  // 16 bytes are sent, 10 wanted and 4 allowed for each read. The third read must shrink to 2, or
  // the call would store 12 bytes, more than the caller asked for.
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 10, 4, 2000, buffer, &budget, false, nullptr), 10);
  EXPECT_EQ(budget, 97);  // 4 + 4 + 2
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

// A receive of zero bytes gives 0, which is also how a closed connection looks, so a wanted count
// of 0 has to end as success. The count starts at -1 to show that 0 is really stored.
TEST_F(SocketLayer, ReceiveOfNothingDoesNotMistakeItForAClose) {
  Pair();
  std::int32_t count = -1;
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 0, 4096, 2000, buffer, nullptr, false, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 10, 4096, 2000, nullptr, nullptr, false, &count),
            kSocketNoBuffer);
}

TEST_F(SocketLayer, PeerCloseGivesClosedByPeerWithTheCountThroughThePointer) {
  Pair();
  PeerSends("abc");
  host::CloseSocketHandle(peer);
  peer = host::kInvalidSocket;
  std::int32_t count = -1;
  // The return value is taken up by the reason for the end, so the 3 bytes that arrived before the
  // close can be told only through the pointer.
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 100, 100, 2000, buffer, nullptr, false, &count),
            kSocketClosedByPeer);
  EXPECT_EQ(count, 3);
}

TEST_F(SocketLayer, PeerResetGivesTheMappedError) {
  Pair();
  host::AbortSocketHandle(peer);
  peer = host::kInvalidSocket;
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 100, 100, 2000, buffer, nullptr, false, nullptr),
            -10054);
}

TEST_F(SocketLayer, InactivityTimeOutCountsOnlyEmptyWaits) {
  Pair();
  PeerSends("ab");
  std::int32_t count = -1;
  // The call ends as a time-out after 30 ms of silence, yet the two bytes received before it are
  // still reported.
  EXPECT_EQ(ReceiveWithTimeout(socket, nullptr, 100, 100, 30, buffer, nullptr, false, &count),
            kSocketReceiveTimedOut);
  EXPECT_EQ(count, 2);
}

TEST_F(SocketLayer, CountingModeAddsToTheDoneCounterAndTheWorker) {
  Pair();
  // Both counters start above zero so that adding can be told from overwriting: 100 + 10 gives 110
  // and 7 + 10 gives 17.
  task.doneCounter.store(100);
  worker.bytesReceived.store(7);
  PeerSends("0123456789");
  EXPECT_EQ(ReceiveWithTimeout(socket, &Exchange(), 10, 3, 2000, buffer, nullptr, true, nullptr),
            10);
  EXPECT_EQ(task.doneCounter.load(), 110);
  EXPECT_EQ(worker.bytesReceived.load(), 17);

  PeerSends("0123456789");
  EXPECT_EQ(ReceiveWithTimeout(socket, &Exchange(), 10, 3, 2000, buffer, nullptr, false, nullptr),
            10);
  EXPECT_EQ(task.doneCounter.load(), 110);  // counting off
}

TEST_F(SocketLayer, NonBlockingSocketReceivesTheSame) {
  Pair();
  // Nothing has arrived when the receive starts, so it must wait until the socket has data and not
  // hand would-block to the caller.
  ASSERT_EQ(host::SetNonBlocking(socket, true), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    PeerSends("late bytes");
  });
  EXPECT_EQ(ReceiveWithTimeout(socket, &Exchange(), 10, 10, 5000, buffer, nullptr, true, nullptr),
            10);
  later.join();
}

TEST_F(SocketLayer, StopEndsAReceiveWithTheBytesSoFar) {
  Pair();
  PeerSends("part");
  for (auto stop : {0, 1}) {
    SCOPED_TRACE(stop == 0 ? "run flag" : "task stopping");
    // Both flags go back to running before each round, so that the one set by the thread is the
    // only cause of the stop.
    worker.runFlag.store(1);
    task.stopping.store(0);
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      if (stop == 0) {
        worker.runFlag.store(0);
      } else {
        task.stopping.store(1);
      }
    });
    std::int32_t first =
        ReceiveWithTimeout(socket, &Exchange(), 100, 100, 600000, buffer, nullptr, true, nullptr);
    stopper.join();
    // A stop is reported as a plain byte count and not as an error code: 4 for "part" in the first
    // round, which also empties the socket.
    EXPECT_EQ(first, stop == 0 ? 4 : 0);  // the second round finds nothing new
  }
}

}  // namespace
}  // namespace downlib::testing
