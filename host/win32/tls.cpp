// TLS client streams over Schannel (SSPI). The handshake runs with manual
// credential validation so that the chain and the name are judged here, by
// CertGetCertificateChain against the system's (and the user's) trusted roots
// and CertVerifyCertificateChainPolicy with the SSL policy for the name asked
// for, and each failure gets its own kind; there is no setting that skips
// either check. Records are read and written through host's socket
// primitives, one non-blocking step at a time, like the OpenSSL stream of the
// other platform.
#include "host/tls.h"

#include "host/win32/win32.h"
// After windows.h, which they need.
#include <wincrypt.h>
#include <ws2tcpip.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace host {

struct TlsStream::State {
  Socket socket = kInvalidSocket;
  std::wstring name;
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  bool handshakeDone = false;
  SecPkgContext_StreamSizes sizes{};
  std::vector<char> incoming;  // received, not yet decrypted (or handshake input)
  std::string outgoing;        // encrypted, not yet sent
  std::size_t outgoingSent = 0;
  std::string plain;  // decrypted, not yet read
  std::size_t plainRead = 0;
  bool writePending = false;  // a Write's records wait in outgoing
  bool peerClosed = false;
  bool closingMessage = false;  // the peer's closing message came before the end
  host::SocketError socketError = host::SocketError::kNone;
  TlsFailure failure = TlsFailure::kNone;
  std::string detail;

  ~State() {
    if (haveContext) DeleteSecurityContext(&context);
    if (haveCredentials) FreeCredentialsHandle(&credentials);
  }
};

namespace {

using State = TlsStream::State;

// The system's words for an error number, without the line end.
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? win32::Narrow(std::wstring_view(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "error 0x%08lx", static_cast<unsigned long>(code));
    out = number;
  }
  return out;
}

int Fail(State& s, TlsFailure failure, std::string detail = {}) {
  if (s.failure == TlsFailure::kNone) {
    s.failure = failure;
    s.detail = std::move(detail);
  }
  return kTlsFailed;
}

// Sends what waits in outgoing: kTlsDone when all of it went, else a want or
// a failure.
int Flush(State& s) {
  while (s.outgoingSent < s.outgoing.size()) {
    const int left =
        static_cast<int>(std::min<std::size_t>(s.outgoing.size() - s.outgoingSent, 1 << 20));
    const int sent = SendBytes(s.socket, s.outgoing.data() + s.outgoingSent, left);
    if (sent < 0) {
      const SocketError error = LastSocketError();
      if (error == SocketError::kWouldBlock) return kTlsWantWrite;
      s.socketError = error;
      return Fail(s, TlsFailure::kReset);
    }
    s.outgoingSent += static_cast<std::size_t>(sent);
  }
  s.outgoing.clear();
  s.outgoingSent = 0;
  return kTlsDone;
}

// Reads more of the peer's bytes into incoming: kTlsDone for some, a want,
// kTlsClosed for the end of the TCP stream, or a failure.
int Receive(State& s) {
  char buffer[16384 + 512];
  const int n = ReceiveBytes(s.socket, buffer, sizeof buffer);
  if (n > 0) {
    s.incoming.insert(s.incoming.end(), buffer, buffer + n);
    return kTlsDone;
  }
  if (n == 0) {
    s.peerClosed = true;
    return kTlsClosed;
  }
  const SocketError error = LastSocketError();
  if (error == SocketError::kWouldBlock) return kTlsWantRead;
  s.socketError = error;
  return Fail(s, TlsFailure::kReset);
}

// Keeps the bytes Schannel did not consume (a SECBUFFER_EXTRA) at the front.
void KeepExtra(State& s, const SecBuffer* buffers, int count) {
  for (int i = 0; i < count; ++i) {
    if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) {
      s.incoming.erase(s.incoming.begin(), s.incoming.end() - buffers[i].cbBuffer);
      return;
    }
  }
  s.incoming.clear();
}

// The address bytes of an IPv4 or IPv6 literal; empty for a host name.
std::string AddressBytes(const std::wstring& name) {
  const std::string text = win32::Narrow(name);
  unsigned char address[16];
  if (InetPtonA(AF_INET, text.c_str(), address) == 1) return std::string(address, address + 4);
  if (InetPtonA(AF_INET6, text.c_str(), address) == 1) return std::string(address, address + 16);
  return {};
}

// True when the certificate names the address among its subject's other
// names (the SSL policy of some systems matches DNS names only).
bool NamesAddress(PCCERT_CONTEXT certificate, const std::string& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// The chain's own verdict, in the words the other platform's TLS library
// uses for the same finding, so that the status texts read the same.
int ChainFailure(State& s, const CERT_CHAIN_CONTEXT& chain) {
  // A certificate that outlives its issuer's is no error of the chain (the
  // time check covers each one; TLS libraries do not ask for nesting).
  const DWORD errors =
      chain.TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_NESTED);
  if (errors == CERT_TRUST_NO_ERROR) return kTlsDone;
  const CERT_SIMPLE_CHAIN* simple = chain.cChain > 0 ? chain.rgpChain[0] : nullptr;
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) {
    return Fail(s, TlsFailure::kUntrusted, "unable to get local issuer certificate");
  }
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    const bool alone = simple != nullptr && simple->cElement == 1;
    return Fail(s, TlsFailure::kUntrusted,
                alone ? "self-signed certificate" : "self-signed certificate in certificate chain");
  }
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    bool early = false;
    for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
      const CERT_INFO* info = simple->rgpElement[i]->pCertContext->pCertInfo;
      early = early || CompareFileTime(&now, &info->NotBefore) < 0;
    }
    return Fail(s, TlsFailure::kExpired,
                early ? "certificate is not yet valid" : "certificate has expired");
  }
  char text[64];
  std::snprintf(text, sizeof text, "certificate verify failed, trust status 0x%lx",
                static_cast<unsigned long>(errors));
  return Fail(s, TlsFailure::kUntrusted, text);
}

// The peer's chain against the trusted roots and its name against the one
// asked for; kTlsDone when both hold.
int Verify(State& s) {
  PCCERT_CONTEXT certificate = nullptr;
  if (QueryContextAttributesW(&s.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
          SEC_E_OK ||
      certificate == nullptr) {
    return Fail(s, TlsFailure::kProtocol, "no certificate from the server");
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The server's intermediates come with its certificate, in its store.
  const BOOL built = CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                             &chainPara, 0, nullptr, &chain);
  const std::string address = AddressBytes(s.name);
  const bool addressNamed = !address.empty() && NamesAddress(certificate, address);
  CertFreeCertificateContext(certificate);
  if (!built || chain == nullptr) {
    return Fail(s, TlsFailure::kUntrusted, SystemText(GetLastError()));
  }
  // The chain is judged by its own status first: the SSL policy of some
  // systems lets a chain that ends short of any root pass.
  int verdict = ChainFailure(s, *chain);
  if (verdict == kTlsDone) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = s.name.data();
    // An address is matched above, against the certificate's IP entries.
    // (SECURITY_FLAG_IGNORE_CERT_CN_INVALID of wininet.h.)
    if (!address.empty()) ssl.fdwChecks = 0x00001000;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status)) {
      verdict = Fail(s, TlsFailure::kUntrusted, SystemText(GetLastError()));
    } else if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      verdict = Fail(s, TlsFailure::kWrongName, "hostname mismatch");
    } else if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
      verdict = Fail(s, TlsFailure::kExpired, "certificate has expired");
    } else if (status.dwError != 0) {
      verdict = Fail(s, TlsFailure::kUntrusted, SystemText(status.dwError));
    } else if (!address.empty() && !addressNamed) {
      verdict = Fail(s, TlsFailure::kWrongName, "IP address mismatch");
    }
  }
  CertFreeCertificateChain(chain);
  return verdict;
}

constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                           ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                           ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

// The ALPN offer of the first handshake call: "http/1.1" alone, the
// protocol spoken over the stream, as SEC_APPLICATION_PROTOCOLS lays it out
// (the size of the lists, then one list: its kind, its size, the names each
// with a length byte in front), packed.
struct AlpnOffer {
  static constexpr unsigned char kNames[] = "\x08http/1.1";
  static constexpr std::size_t kNamesSize = sizeof kNames - 1;
  static constexpr std::size_t kListHeader =
      sizeof(SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT) + sizeof(unsigned short);
  unsigned char bytes[sizeof(unsigned long) + kListHeader + kNamesSize] = {};

  AlpnOffer() {
    const unsigned long listsSize = kListHeader + kNamesSize;
    const SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT kind = SecApplicationProtocolNegotiationExt_ALPN;
    const unsigned short namesSize = kNamesSize;
    unsigned char* at = bytes;
    std::memcpy(at, &listsSize, sizeof listsSize);
    at += sizeof listsSize;
    std::memcpy(at, &kind, sizeof kind);
    at += sizeof kind;
    std::memcpy(at, &namesSize, sizeof namesSize);
    at += sizeof namesSize;
    std::memcpy(at, kNames, kNamesSize);
  }
};

// One call of InitializeSecurityContextW over what incoming holds (the
// first one over the ALPN offer); its token goes to outgoing. The status
// Schannel answered.
SECURITY_STATUS HandshakeCall(State& s) {
  SecBuffer input[2] = {};
  input[0].BufferType = SECBUFFER_TOKEN;
  input[0].pvBuffer = s.incoming.data();
  input[0].cbBuffer = static_cast<unsigned long>(s.incoming.size());
  input[1].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
  SecBuffer output[1] = {};
  output[0].BufferType = SECBUFFER_TOKEN;
  SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, output};
  unsigned long attributes = 0;
  const bool first = !s.haveContext;
  AlpnOffer offer;
  SecBuffer alpn{sizeof offer.bytes, SECBUFFER_APPLICATION_PROTOCOLS, offer.bytes};
  SecBufferDesc alpnDesc{SECBUFFER_VERSION, 1, &alpn};
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &s.credentials, first ? nullptr : &s.context, s.name.data(), kRequest, 0, 0,
      first ? &alpnDesc : &inputDesc, 0, &s.context, &outputDesc, &attributes, nullptr);
  if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                status == SEC_I_INCOMPLETE_CREDENTIALS)) {
    s.haveContext = true;
  }
  if (output[0].pvBuffer != nullptr) {
    if (output[0].cbBuffer > 0) {
      s.outgoing.append(static_cast<const char*>(output[0].pvBuffer), output[0].cbBuffer);
    }
    FreeContextBuffer(output[0].pvBuffer);
  }
  if (!first && status != SEC_E_INCOMPLETE_MESSAGE) KeepExtra(s, input, 2);
  return status;
}

const char* ProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2) return "TLSv1.2";
  return "TLS";
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::~TlsStream() = default;

std::unique_ptr<TlsStream> TlsStream::Open(Socket socket, const std::string& serverName) {
  // An empty name would switch the name check off; a NUL would cut it short.
  if (serverName.empty() || serverName.find('\0') != std::string::npos) return nullptr;
  std::string name = serverName;
  if (name.size() > 1 && name.back() == '.') name.pop_back();  // "host." is "host"
  std::optional<std::wstring> wide = win32::Widen(name);
  if (!wide || SetNonBlocking(socket, true) != 0) return nullptr;
  auto state = std::make_unique<State>();
  state->socket = socket;
  state->name = *wide;
  // TLS 1.2 and 1.3; the chain and the name are checked in Verify.
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  for (DWORD protocols : {static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT),
                          static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT)}) {
    settings.grbitEnabledProtocols = protocols;
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &settings, nullptr, nullptr, &state->credentials,
                                  nullptr) == SEC_E_OK) {
      state->haveCredentials = true;
      break;
    }
  }
  if (!state->haveCredentials) return nullptr;
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(state)));
}

int TlsStream::Handshake() {
  State& s = *state_;
  if (s.failure != TlsFailure::kNone) return kTlsFailed;
  if (s.handshakeDone) return kTlsDone;
  for (;;) {
    const int flushed = Flush(s);
    if (flushed != kTlsDone) return flushed;
    SECURITY_STATUS status;
    if (!s.haveContext) {
      status = HandshakeCall(s);
    } else {
      if (s.incoming.empty()) {
        const int got = Receive(s);
        if (got == kTlsClosed) return Fail(s, TlsFailure::kReset);
        if (got != kTlsDone) return got;
      }
      status = HandshakeCall(s);
    }
    switch (status) {
      case SEC_E_OK: {
        const int sent = Flush(s);
        if (sent != kTlsDone && sent != kTlsWantWrite) return sent;
        const int verified = Verify(s);
        if (verified != kTlsDone) return verified;
        if (QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes) != SEC_E_OK) {
          return Fail(s, TlsFailure::kProtocol, "no stream sizes");
        }
        SecPkgContext_ConnectionInfo info{};
        s.detail =
            QueryContextAttributesW(&s.context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK
                ? ProtocolName(info.dwProtocol)
                : "TLS";
        SecPkgContext_ApplicationProtocol agreed{};
        if (QueryContextAttributesW(&s.context, SECPKG_ATTR_APPLICATION_PROTOCOL, &agreed) ==
                SEC_E_OK &&
            agreed.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success &&
            agreed.ProtoNegoExt == SecApplicationProtocolNegotiationExt_ALPN &&
            agreed.ProtocolIdSize > 0) {
          s.detail += ", ";
          s.detail.append(reinterpret_cast<const char*>(agreed.ProtocolId), agreed.ProtocolIdSize);
        }
        s.handshakeDone = true;
        // A last token still on its way goes out with the first write.
        return kTlsDone;
      }
      case SEC_I_CONTINUE_NEEDED:
      case SEC_I_INCOMPLETE_CREDENTIALS:  // asked for a client certificate: go on without
        continue;
      case SEC_E_INCOMPLETE_MESSAGE: {
        const int got = Receive(s);
        if (got == kTlsClosed) return Fail(s, TlsFailure::kReset);
        if (got != kTlsDone) return got;
        continue;
      }
      default:
        return Fail(s, TlsFailure::kProtocol, SystemText(static_cast<DWORD>(status)));
    }
  }
}

int TlsStream::Read(char* buffer, int length) {
  State& s = *state_;
  if (!s.handshakeDone || s.failure != TlsFailure::kNone) return kTlsFailed;
  if (length <= 0) return 0;
  for (;;) {
    if (s.plainRead < s.plain.size()) {
      const std::size_t n =
          std::min<std::size_t>(s.plain.size() - s.plainRead, static_cast<std::size_t>(length));
      std::memcpy(buffer, s.plain.data() + s.plainRead, n);
      s.plainRead += n;
      if (s.plainRead == s.plain.size()) {
        s.plain.clear();
        s.plainRead = 0;
      }
      return static_cast<int>(n);
    }
    if (s.peerClosed && s.incoming.empty()) return s.closingMessage ? kTlsClosed : kTlsTruncated;
    // Every whole record received is decrypted at once, so that Buffered
    // tells all that can be read without waiting for the socket.
    bool progressed = false;
    while (!s.incoming.empty()) {
      SecBuffer buffers[4] = {};
      buffers[0].BufferType = SECBUFFER_DATA;
      buffers[0].pvBuffer = s.incoming.data();
      buffers[0].cbBuffer = static_cast<unsigned long>(s.incoming.size());
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&s.context, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) break;
      if (status == SEC_I_CONTEXT_EXPIRED) {  // the peer's closing message
        s.incoming.clear();
        s.peerClosed = true;
        s.closingMessage = true;
        break;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        return Fail(s, TlsFailure::kProtocol, SystemText(static_cast<DWORD>(status)));
      }
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          s.plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
      }
      KeepExtra(s, buffers, 4);
      progressed = true;
      if (status == SEC_I_RENEGOTIATE) {
        // Post-handshake messages (session tickets of TLS 1.3) go back
        // through the handshake call with what follows them.
        const SECURITY_STATUS again = HandshakeCall(s);
        if (again != SEC_E_OK && again != SEC_I_CONTINUE_NEEDED) {
          return Fail(s, TlsFailure::kProtocol, SystemText(static_cast<DWORD>(again)));
        }
        const int sent = Flush(s);
        if (sent == kTlsFailed) return sent;
      }
    }
    if (progressed && !s.plain.empty()) continue;
    if (s.peerClosed) {
      // A TCP end without the closing message (bytes of a record cut short
      // may be left) is no end of the stream: anyone on the path can make one.
      return s.closingMessage ? kTlsClosed : kTlsTruncated;
    }
    const int got = Receive(s);
    if (got == kTlsClosed) continue;
    if (got != kTlsDone) return got;
  }
}

int TlsStream::Write(const char* bytes, int length) {
  State& s = *state_;
  if (!s.handshakeDone || s.failure != TlsFailure::kNone) return kTlsFailed;
  if (length <= 0) return 0;
  if (!s.writePending) {
    const std::size_t most = s.sizes.cbMaximumMessage;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(length)) {
      const std::size_t part = std::min(most, static_cast<std::size_t>(length) - done);
      std::string record(s.sizes.cbHeader + part + s.sizes.cbTrailer, '\0');
      std::memcpy(record.data() + s.sizes.cbHeader, bytes + done, part);
      SecBuffer buffers[4] = {};
      buffers[0] = {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      buffers[1] = {static_cast<unsigned long>(part), SECBUFFER_DATA,
                    record.data() + s.sizes.cbHeader};
      buffers[2] = {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                    record.data() + s.sizes.cbHeader + part};
      buffers[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = EncryptMessage(&s.context, 0, &desc, 0);
      if (status != SEC_E_OK) {
        return Fail(s, TlsFailure::kProtocol, SystemText(static_cast<DWORD>(status)));
      }
      s.outgoing.append(record.data(),
                        buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      done += part;
    }
    s.writePending = true;
  }
  // The records are made once; a call after a want only sends the rest.
  const int flushed = Flush(s);
  if (flushed != kTlsDone) return flushed;
  s.writePending = false;
  return length;
}

int TlsStream::Buffered() const {
  const State& s = *state_;
  return static_cast<int>(std::min<std::size_t>(s.plain.size() - s.plainRead, 0x7fffffff));
}

void TlsStream::Close() {
  State& s = *state_;
  if (s.handshakeDone && s.failure == TlsFailure::kNone &&
      s.socketError == host::SocketError::kNone) {
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer token{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    if (ApplyControlToken(&s.context, &desc) == SEC_E_OK) {
      s.incoming.clear();
      (void)HandshakeCall(s);
      (void)Flush(s);  // once, without waiting
    }
  }
  s.handshakeDone = false;
}

TlsFailure TlsStream::Failure() const { return state_->failure; }

host::SocketError TlsStream::SocketError() const {
  return state_->failure == TlsFailure::kReset ? state_->socketError : host::SocketError::kNone;
}

std::string TlsStream::Detail() const { return state_->detail; }

}  // namespace host
