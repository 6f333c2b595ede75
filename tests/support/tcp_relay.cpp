#include "tests/support/tcp_relay.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kPollMs = 5;
constexpr auto kLingerBound = 5s;

// The length of the TLS record at the front of bytes, header included, once
// all of it is there; 0 before.
std::size_t RecordLength(std::string_view bytes) {
  if (bytes.size() < 5) return 0;
  const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8 |
                             static_cast<unsigned char>(bytes[4]);
  return bytes.size() < 5 + length ? 0 : 5 + length;
}

bool IsClosingMessage(std::string_view record) {
  const auto type = static_cast<unsigned char>(record[0]);
  return type == 21 || (type == 23 && record.size() == 5 + 19);
}

// Sends what it can of pending without waiting; false when the peer is gone.
bool SendSome(host::Socket socket, std::string& pending) {
  if (pending.empty()) return true;
  const int n = host::SendBytes(socket, pending.data(),
                                static_cast<int>(std::min<std::size_t>(pending.size(), 1 << 16)));
  if (n < 0) return host::LastSocketError() == host::SocketError::kWouldBlock;
  pending.erase(0, static_cast<std::size_t>(n));
  return true;
}

// Reads what is there: the bytes appended, 0 for none yet, -1 for the end of
// the stream (or a failure).
int ReceiveSome(host::Socket socket, std::string& into) {
  char chunk[1 << 16];
  const int n = host::ReceiveBytes(socket, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<std::size_t>(n));
    return n;
  }
  if (n < 0 && host::LastSocketError() == host::SocketError::kWouldBlock) return 0;
  return -1;
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = host::OpenListener("127.0.0.1", 0, 16, port_);
  if (listener_ == host::kInvalidSocket) {
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  if (acceptor_.joinable()) acceptor_.join();
  // No thread is started any more once the acceptor has ended.
  for (auto& connection : connections_) {
    if (connection.joinable()) connection.join();
  }
  host::CloseSocketHandle(listener_);
}

void TcpRelay::Enqueue(Cut cut) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(cut);
}

std::size_t TcpRelay::ConnectionCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return accepted_;
}

std::size_t TcpRelay::DroppedClosingMessages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

bool TcpRelay::Stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

void TcpRelay::AcceptLoop() {
  while (!Stopping()) {
    const host::SocketReadiness ready = host::WaitForSocket(listener_, true, false, kPollMs);
    if (ready.result <= 0 || !ready.readable) continue;
    const host::Socket client = host::AcceptConnection(listener_);
    if (client == host::kInvalidSocket) continue;
    Cut cut;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (accepted_ < queue_.size()) cut = queue_[accepted_];
      ++accepted_;
    }
    connections_.emplace_back([this, client, cut] { Relay(client, cut); });
  }
}

void TcpRelay::Relay(host::Socket client, Cut cut) {
  const host::Socket server = host::OpenTcpSocket();
  if (server == host::kInvalidSocket || host::ConnectIPv4(server, "127.0.0.1", serverPort_) != 0) {
    host::CloseSocketHandle(server);
    host::AbortSocketHandle(client);
    return;
  }
  (void)host::SetNonBlocking(server, true);
  (void)host::SetNonBlocking(client, true);

  std::string toServer;
  std::string toClient;
  std::string records;  // the server's bytes not yet taken apart into records
  std::size_t left = cut.afterBytes.value_or(SIZE_MAX);
  bool serverEnded = false;  // the server's stream ended, or is cut here
  bool clientEnded = false;
  while (!(serverEnded && toClient.empty()) && !clientEnded) {
    if (Stopping()) break;
    bool idle = true;
    if (!serverEnded) {
      std::string in;
      const int n = ReceiveSome(server, in);
      if (n != 0) idle = false;
      if (n < 0) serverEnded = true;
      in.resize(std::min(in.size(), left));
      left -= in.size();
      if (left == 0) serverEnded = true;
      if (!cut.dropClosingMessage) {
        toClient += in;
      } else {
        records += in;
        while (const std::size_t length = RecordLength(records)) {
          const std::string_view record(records.data(), length);
          if (IsClosingMessage(record)) {
            std::lock_guard<std::mutex> hold(lock_);
            ++dropped_;
            serverEnded = true;
            break;
          }
          toClient.append(record);
          records.erase(0, length);
        }
        if (serverEnded) records.clear();
      }
    }
    if (ReceiveSome(client, toServer) < 0) clientEnded = true;
    const std::size_t pending = toClient.size() + toServer.size();
    if (!SendSome(client, toClient) || !SendSome(server, toServer)) break;
    if (toClient.size() + toServer.size() != pending) idle = false;
    if (idle) (void)host::WaitForSocket(server, true, false, kPollMs);
  }

  // The end the server never sent: the server is let go, the client reads
  // the end of its stream, and the relay waits for it to close, so that
  // nothing the client still sends turns the end into a reset.
  host::CloseSocketHandle(server);
  (void)host::ShutdownSending(client);
  const auto until = std::chrono::steady_clock::now() + kLingerBound;
  std::string sink;
  while (!clientEnded && !Stopping() && std::chrono::steady_clock::now() < until) {
    sink.clear();
    const int n = ReceiveSome(client, sink);
    if (n < 0) break;
    if (n == 0) (void)host::WaitForSocket(client, true, false, kPollMs);
  }
  host::CloseSocketHandle(client);
}

}  // namespace testsupport
