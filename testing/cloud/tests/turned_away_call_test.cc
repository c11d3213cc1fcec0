// A cloud call that the cloud's HTTP/2 server turned away before anything behind it saw the call
// is made again by gRPC, unseen by the caller. No gRPC server does that on demand, so the cloud here
// is a bare HTTP/2 peer over TLS: on its first connection it answers the first call with GOAWAY,
// naming no call as processed (as a server or proxy that is draining the connection does), and
// closes it; on its next connection it answers with an empty cluster list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "ovapi/client.h"
#include "ovapi/proto/register.h"
#include "testing/cloud/tls.h"

namespace tc = standin;

namespace {

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kGoAway = 7;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// One header field as HPACK writes it without the tables: a literal with a literal name, not
// indexed (RFC 7541, 6.2.2); names and values here are shorter than 127 bytes.
std::string Literal(const std::string& name, const std::string& value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

class DrainingCloud {
 public:
  DrainingCloud() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ctx_ = SSL_CTX_new(TLS_server_method());
    const tc::TestCert& cert = tc::TrustedTestCert();
    BIO* certBio = BIO_new_mem_buf(cert.ServerCertPem.data(), static_cast<int>(cert.ServerCertPem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.ServerKeyPem.data(), static_cast<int>(cert.ServerKeyPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    ready_ = x509 != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, x509) == 1 &&
             SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
           void*) {
          static const unsigned char kH2[] = {2, 'h', '2'};
          return SSL_select_next_proto(const_cast<unsigned char**>(out), outLen, kH2, sizeof kH2, in, inLen) ==
                         OPENSSL_NPN_NEGOTIATED
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
    thread_ = std::thread([this] { serve(); });
  }
  ~DrainingCloud() {
    ::shutdown(listener_, SHUT_RDWR);
    if (const int fd = conn_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }
  int TurnedAway() const { return turnedAway_; }
  int Answered() const { return answered_; }

 private:
  // Two connections, one after the other, each until it ends or the test does.
  void serve() {
    for (int i = 0; i < 2; ++i) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      conn_ = fd;
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd);
      std::string preface(24, '\0');
      if (SSL_accept(ssl_) == 1 && readAll(preface.data(), preface.size()) &&
          preface == "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" && writeFrame(kSettings, 0, 0, "")) {
        while (frame()) {
        }
      }
      SSL_free(ssl_);
      conn_ = -1;
      ::close(fd);
    }
  }

  // Reads and answers one frame; false when the connection ends.
  bool frame() {
    uint8_t h[9];
    if (!readAll(h, sizeof h)) return false;
    const size_t length = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
    const uint8_t type = h[3], flags = h[4];
    const uint32_t stream = ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7fffffff;
    std::string payload(length, '\0');
    if (!readAll(payload.data(), length)) return false;
    if (type == kSettings && !(flags & kAck)) return writeFrame(kSettings, kAck, 0, "");
    if (type == kPing && !(flags & kAck)) return writeFrame(kPing, kAck, 0, payload);
    if (type == kHeaders && turnedAway_ == 0) {
      // Last stream processed: none; error: none.
      ++turnedAway_;
      (void)writeFrame(kGoAway, 0, 0, std::string(8, '\0'));
      return false;
    }
    // The call's request has arrived whole: an empty cluster list and status OK.
    if ((type == kHeaders || type == kData) && (flags & kEndStream) && stream != 0) {
      ++answered_;
      return writeFrame(kHeaders, kEndHeaders, stream,
                        Literal(":status", "200") + Literal("content-type", "application/grpc")) &&
             writeFrame(kData, 0, stream, std::string(5, '\0')) &&
             writeFrame(kHeaders, kEndHeaders | kEndStream, stream, Literal("grpc-status", "0"));
    }
    return true;
  }

  bool readAll(void* buf, size_t n) {
    for (size_t done = 0; done < n;) {
      const int r = SSL_read(ssl_, static_cast<char*>(buf) + done, static_cast<int>(n - done));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  bool writeFrame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string f(9, '\0');
    f[0] = static_cast<char>(payload.size() >> 16);
    f[1] = static_cast<char>(payload.size() >> 8);
    f[2] = static_cast<char>(payload.size());
    f[3] = static_cast<char>(type);
    f[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
    f += payload;
    return SSL_write(ssl_, f.data(), static_cast<int>(f.size())) == static_cast<int>(f.size());
  }

  int listener_ = -1;
  std::atomic<int> conn_{-1};
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
  std::atomic<int> turnedAway_{0}, answered_{0};
  std::thread thread_;
};

TEST(TurnedAwayCall, IsMadeAgainUnseenByTheCaller) {
  ovproto::RegisterAll();
  ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the client has closed fails, and no more
  DrainingCloud cloud;
  ASSERT_TRUE(cloud.Ready());
  auto [c, err] = ovapi::NewClient(ovrt::Context(), {ovapi::WithCloudAddr(cloud.Address())});
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  auto [list, listErr] = c->ListTamriks(ovrt::Context());
  EXPECT_EQ(listErr, nullptr) << ovrt::Text(listErr);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(cloud.TurnedAway(), 1);
  EXPECT_EQ(cloud.Answered(), 1);
}

}  // namespace
