#include "host/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <utility>

#include "host/mutex.h"
#include "host/socket.h"

namespace host {

struct TlsStream::State {
  Socket socket = kInvalidSocket;
  SSL* ssl = nullptr;
  bool handshakeDone = false;
  bool peerClosed = false;  // the TCP stream ended (read 0)
  // The error of the last failed send or receive; any failure, named or not,
  // is one (kOther too), so that a broken socket never reads as a clean end.
  host::SocketError socketError = host::SocketError::kNone;
  TlsFailure failure = TlsFailure::kNone;
  std::string detail;
};

namespace {

// The library's socket BIO writes with write(), which raises SIGPIPE on a
// closed peer; this one goes through the socket primitives (send with
// MSG_NOSIGNAL, restarted on EINTR) and keeps their error numbers.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* state = static_cast<TlsStream::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int sent = SendBytes(state->socket, data, length);
  if (sent >= 0) return sent;
  const SocketError error = LastSocketError();
  if (error == SocketError::kWouldBlock) {
    BIO_set_retry_write(bio);
  } else {
    state->socketError = error;
  }
  return -1;
}

int BioRead(BIO* bio, char* buffer, int length) {
  auto* state = static_cast<TlsStream::State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int received = ReceiveBytes(state->socket, buffer, length);
  if (received > 0) return received;
  if (received == 0) {
    state->peerClosed = true;
    return 0;
  }
  const SocketError error = LastSocketError();
  if (error == SocketError::kWouldBlock) {
    BIO_set_retry_read(bio);
  } else {
    state->socketError = error;
  }
  return -1;
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "host socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// One client context for the process, made again only when the trust
// settings of the environment change (tests point them at a test authority).
struct SharedContext {
  Mutex lock;
  SSL_CTX* context GUARDED_BY(lock) = nullptr;
  std::string file GUARDED_BY(lock);
  std::string dir GUARDED_BY(lock);
};

SharedContext& Shared() {
  static SharedContext shared;
  return shared;
}

SSL_CTX* MakeContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  const bool ready = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_default_verify_paths(context) == 1;
  if (!ready) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A TCP end without the closing message stays an error of its own (no
  // SSL_OP_IGNORE_UNEXPECTED_EOF): Read tells it from the closing message.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return context;
}

// The shared context with a reference for the caller, or null.
SSL_CTX* AcquireContext() {
  const char* fileSetting = std::getenv("SSL_CERT_FILE");
  const char* dirSetting = std::getenv("SSL_CERT_DIR");
  const std::string file = fileSetting != nullptr ? fileSetting : "";
  const std::string dir = dirSetting != nullptr ? dirSetting : "";
  SharedContext& shared = Shared();
  MutexLock hold(shared.lock);
  if (shared.context == nullptr || shared.file != file || shared.dir != dir) {
    SSL_CTX* fresh = MakeContext();
    if (fresh == nullptr) return nullptr;
    if (shared.context != nullptr) SSL_CTX_free(shared.context);
    shared.context = fresh;
    shared.file = file;
    shared.dir = dir;
  }
  SSL_CTX_up_ref(shared.context);
  return shared.context;
}

bool IsIpAddress(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

TlsFailure VerifyFailure(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return TlsFailure::kExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return TlsFailure::kWrongName;
    default:
      return TlsFailure::kUntrusted;
  }
}

// The answer of a step that returned result, recording why when it failed.
int StepResult(TlsStream::State& state, int result, bool reading) {
  const int error = SSL_get_error(state.ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return kTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kTlsWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      if (reading) return kTlsClosed;
      break;
    default:
      break;
  }
  const long verified = SSL_get_verify_result(state.ssl);
  if (verified != X509_V_OK) {
    state.failure = VerifyFailure(verified);
    state.detail = X509_verify_cert_error_string(verified);
  } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN ||
             state.socketError != SocketError::kNone || state.peerClosed) {
    // The closing message was answered above; an end of the TCP stream
    // while reading is the end without it (SSL_R_UNEXPECTED_EOF_WHILE_READING).
    if (reading && state.socketError == SocketError::kNone) {
      ERR_clear_error();
      return kTlsTruncated;
    }
    state.failure = TlsFailure::kReset;
  } else {
    state.failure = TlsFailure::kProtocol;
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    state.detail = reason != nullptr ? reason : "";
  }
  ERR_clear_error();
  return kTlsFailed;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsStream::~TlsStream() {
  if (state_->ssl != nullptr) SSL_free(state_->ssl);
}

std::unique_ptr<TlsStream> TlsStream::Open(Socket socket, const std::string& serverName) {
  // An empty name would switch the name check off; a NUL would cut it short.
  if (serverName.empty() || serverName.find('\0') != std::string::npos) return nullptr;
  std::string name = serverName;
  if (name.size() > 1 && name.back() == '.') name.pop_back();  // "host." is "host"
  if (SetNonBlocking(socket, true) != 0) return nullptr;
  BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return nullptr;

  auto state = std::make_unique<State>();
  state->socket = socket;
  SSL_CTX* context = AcquireContext();
  if (context == nullptr) return nullptr;
  state->ssl = SSL_new(context);
  SSL_CTX_free(context);  // the stream holds its own reference
  if (state->ssl == nullptr) return nullptr;
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(state)));
  State& s = *stream->state_;

  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &s);
  SSL_set_bio(s.ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  if (IsIpAddress(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    named = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
            SSL_set_tlsext_host_name(s.ssl, name.c_str()) == 1;
  }
  // The one protocol this client speaks, offered by name: a server that
  // also speaks HTTP/2 keeps to HTTP/1.1, and one that insists on ALPN
  // finds a protocol it can agree to. (0 is success here.)
  static constexpr unsigned char kProtocols[] = "\x08http/1.1";
  const bool offered = SSL_set_alpn_protos(s.ssl, kProtocols, sizeof kProtocols - 1) == 0;
  ERR_clear_error();
  if (!named || !offered) return nullptr;
  SSL_set_connect_state(s.ssl);
  return stream;
}

int TlsStream::Handshake() {
  State& s = *state_;
  if (s.handshakeDone) return kTlsDone;
  ERR_clear_error();
  const int result = SSL_do_handshake(s.ssl);
  if (result == 1) {
    s.handshakeDone = true;
    s.detail = SSL_get_version(s.ssl);
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(s.ssl, &protocol, &length);
    if (length > 0) {
      s.detail += ", ";
      s.detail.append(reinterpret_cast<const char*>(protocol), length);
    }
    return kTlsDone;
  }
  return StepResult(s, result, false);
}

int TlsStream::Read(char* buffer, int length) {
  State& s = *state_;
  if (!s.handshakeDone) return kTlsFailed;
  ERR_clear_error();
  const int result = SSL_read(s.ssl, buffer, length);
  if (result > 0) return result;
  return StepResult(s, result, true);
}

int TlsStream::Write(const char* bytes, int length) {
  State& s = *state_;
  if (!s.handshakeDone) return kTlsFailed;
  if (length <= 0) return 0;
  ERR_clear_error();
  const int result = SSL_write(s.ssl, bytes, length);
  if (result > 0) return result;
  return StepResult(s, result, false);
}

int TlsStream::Buffered() const { return SSL_pending(state_->ssl); }

void TlsStream::Close() {
  State& s = *state_;
  if (s.handshakeDone && s.failure == TlsFailure::kNone &&
      s.socketError == host::SocketError::kNone) {
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl);
    ERR_clear_error();
  }
  s.handshakeDone = false;
}

TlsFailure TlsStream::Failure() const { return state_->failure; }

host::SocketError TlsStream::SocketError() const {
  return state_->failure == TlsFailure::kReset ? state_->socketError : host::SocketError::kNone;
}

std::string TlsStream::Detail() const { return state_->detail; }

}  // namespace host
