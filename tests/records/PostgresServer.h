// A PostgreSQL server of the tests' own: a cluster made by initdb in a temporary directory, listening on
// a Unix socket there and nowhere else. When the tests run as root, the server runs as the postgres user
// (it refuses to run as root). One server serves the whole test program: it starts at first use and stops
// when the program ends, and it dies with the program if that crashes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::test {

class PostgresServer {
 public:
  static PostgresServer& shared();

  // Empty while the server runs; otherwise why it could not be started.
  const std::string& failure() const { return failure_; }

  // A new empty database, owned by `owner`, made with the further `options` of CREATE DATABASE.
  void createDatabase(const std::string& name, const std::string& owner = "postgres",
                      const std::string& options = "");
  // The URL of a database for a user ("name" or "name:password").
  std::string url(const std::string& database, const std::string& user = "postgres") const;
  const std::filesystem::path& socketDir() const { return dir_; }

  // Runs SQL as the superuser and returns the first column of the first row ("" without one). A statement
  // the server refuses throws std::runtime_error.
  std::string query(const std::string& database, const std::string& sql) const;

  // An immediate shutdown, as the stations see a crash or a pulled cable, and a start again.
  void stop();
  void start();

  void shutDown();  // at the end of the test program

 private:
  PostgresServer();
  void make();
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log, bool dieWithParent);

  std::filesystem::path bin_, dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace tarvel::test
