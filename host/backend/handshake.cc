/*
 * Prepares what the plugin needs before it listens: a free socket path, the gRPC credentials that
 * the host's environment asks for, and the line that announces both. SocketPath reserves a unique
 * name and frees it again so the listener can bind to it. SetSocketGroup works on the socket once
 * it exists. ServerTransport's CertField goes into HandshakeLine, and WriteAll sends that line.
 */
#include "host/backend/handshake.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/backend/backend.h"
#include "host/backend/tls.h"

namespace host::backend::internal {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

ovrt::Result<std::string> SocketPath() {
  std::string dir = Getenv("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // A relative directory is made absolute against the working directory, so the path in the
  // handshake line does not depend on where the host runs from.
  if (dir.front() != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return {{}, ovrt::Errorf("getcwd: %s", std::strerror(errno))};
    dir = std::string(cwd) + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string tmpl = dir + "/pluginXXXXXX";
  // mkstemp replaces the Xs in place and creates the file, which makes the name unique. The file
  // is then closed and removed at once, so only the name is kept.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return {{}, ovrt::Errorf("failed to create socket file in %s: %s", dir.c_str(), std::strerror(errno))};
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  // sockaddr_un holds at most 107 path bytes.
  if (tmpl.size() > 107) {
    return {{}, ovrt::Errorf("socket path %s is longer than a Unix socket address allows", tmpl.c_str())};
  }
  return {tmpl, nullptr};
}

ovrt::Error SetSocketGroup(const std::string& path, const std::string& group) {
  gid_t gid;
  char* end = nullptr;
  errno = 0;
  // The group counts as numeric only when the whole string is a decimal number. "1000" gives gid
  // 1000, while "plugins" stops strtoul at its first letter and is looked up by name instead.
  unsigned long numeric = std::strtoul(group.c_str(), &end, 10);
  if (!group.empty() && errno == 0 && end && *end == '\0') {
    gid = static_cast<gid_t>(numeric);
  } else {
    struct group gr{};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
      return ovrt::Errorf("failed to find gid from %s", group.c_str());
    }
    gid = found->gr_gid;
  }
  // A uid of -1 leaves the owner unchanged. The chmod to 0660 then gives owner and group read and
  // write, and others nothing.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return ovrt::Errorf("failed to change group ownership of %s to %s: %s", path.c_str(), group.c_str(),
                        std::strerror(errno));
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    return ovrt::Errorf("failed to set permissions of %s: %s", path.c_str(), std::strerror(errno));
  }
  return nullptr;
}

ovrt::Error WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      // An interrupted write is retried, and a partial write moves off forward so the rest is
      // written.
      if (errno == EINTR) continue;
      return ovrt::Errorf("writing the handshake: %s", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return nullptr;
}

ovrt::Result<Transport> ServerTransport() {
  Transport t{grpc::InsecureServerCredentials(), ""};
  std::string clientCert = Getenv("PLUGIN_CLIENT_CERT");
  if (clientCert.empty()) return {std::move(t), nullptr};
  auto [hostCert, parseErr] = tls::ParseCertificatePEM(clientCert);
  if (parseErr) {
    return {Transport{}, ovrt::Wrapf(parseErr, "failed to parse the host's client certificate: %s",
                                     parseErr->Message().c_str())};
  }
  auto [own, genErr] = tls::GenerateSelfSigned();
  if (genErr) return {Transport{}, genErr};
  // Client certificates are verified against the host's certificate, which is the only root given.
  grpc::SslServerCredentialsOptions sslOpts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  sslOpts.pem_root_certs = hostCert;
  sslOpts.pem_key_cert_pairs.push_back({own.KeyPEM, own.CertPEM});
  t.Credentials = grpc::SslServerCredentials(sslOpts);
  t.CertField = tls::Base64RawEncode(own.CertDER);
  return {std::move(t), nullptr};
}

std::string HandshakeLine(const std::string& path, const std::string& certField) {
  return std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kProtocolVersion) + "|unix|" + path +
         "|grpc|" + certField + "\n";
}

}  // namespace host::backend::internal
