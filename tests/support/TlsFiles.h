// Certificates for the TLS tests, made by openssl, and curl as the client that verifies them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvel::testing {

// A certificate and key the test makes for 127.0.0.1; `name` tells the two apart.
inline void MakeCertificate(const std::filesystem::path& dir, const std::string& name) {
  const std::string key = (dir / (name + ".key")).string(), cert = (dir / (name + ".pem")).string();
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=" + name + " -addext subjectAltName=IP:127.0.0.1 -keyout " + key +
                              " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ::chmod(key.c_str(), 0600);
}

// The two certificates of a test ("first" and "second") and the files a station is told to serve,
// holding the first; copying the second over them is a renewal.
struct ServedCertificate {
  std::filesystem::path dir, cert, key;
  explicit ServedCertificate(const std::filesystem::path& in) : dir(in), cert(in / "served.pem"), key(in / "served.key") {
    MakeCertificate(dir, "first");
    MakeCertificate(dir, "second");
    renew("first");
  }
  void renew(const std::string& name) const {
    std::filesystem::copy_file(dir / (name + ".pem"), cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir / (name + ".key"), key, std::filesystem::copy_options::overwrite_existing);
  }
};

struct CurlRun {
  int status = -1;
  std::string out;
};

inline CurlRun Curl(const std::string& args) {
  CurlRun r;
  FILE* p = ::popen(("curl --silent --show-error --max-time 20 " + args + " 2>&1").c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tarvel::testing
