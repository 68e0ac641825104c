/*
 * Runs a private PostgreSQL cluster for the tests, held in one process-wide instance that shared()
 * creates on first use. Construction clears libpq's environment settings and calls make(), which
 * checks the server programs, makes a temporary directory, runs initdb through spawn(), writes the
 * client rules, starts the server and adds a password role. Any exception from make() is kept in
 * failure_ rather than thrown. start() and stop() launch and kill the postgres child whose pid is
 * pid_, on the same data directory each time. A global gtest environment calls shutDown() after
 * the last test, which stops the server and deletes the directory.
 */
#include "records/PostgresServer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvel::test {
namespace {

constexpr const char* kPort = "5432";  // of a socket in our own directory, so no other server is in the way

// Set by shared() and read by TearDown; while it stays null, the teardown does nothing.
PostgresServer* instance = nullptr;

// Stops the server once every test has run.
class ServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (instance) instance->shutDown();
  }
};
// Registered during static initialisation, before the tests run, so TearDown follows the last
// test; gtest takes ownership of the environment object.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls waitpid without blocking every 10 ms. It returns true once the child is reaped, with
// status filled in, or false when the limit passes and the child is still unreaped.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

PostgresServer& PostgresServer::shared() {
  if (!instance) instance = new PostgresServer;
  return *instance;
}

PostgresServer::PostgresServer() {
  const char* given = std::getenv("TARVEL_PG_BIN");
  bin_ = given ? given : "/usr/lib/postgresql/15/bin";
  // The tests' URLs name everything; nothing of the user's own libpq settings may answer for them.
  for (const char* name : {"PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGOPTIONS", "PGSSLMODE", "PGTZ"})
    ::unsetenv(name);
  try {
    make();
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
}

void PostgresServer::make() {
  if (::access((bin_ / "initdb").c_str(), X_OK) != 0 || ::access((bin_ / "postgres").c_str(), X_OK) != 0)
    throw std::runtime_error(
        "the PostgreSQL server programs (initdb, postgres) are not in " + bin_.string() +
        ": install postgresql (scripts/install-deps.sh) or set TARVEL_PG_BIN to their directory");
  char pattern[] = "/tmp/tarvel-pg-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // As root, the directory and every spawned program belong to the postgres user, so initdb can
  // write the cluster into it.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (!user)
      throw std::runtime_error(
          "the tests run as root, and the server needs the user postgres, which does not exist");
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    switchUser_ = true;
    if (::chown(dir_.c_str(), uid_, gid_) != 0)
      throw std::runtime_error("chown " + dir_.string() + " failed");
  }
  int status = 0;
  // Trust authentication and the superuser postgres match query(), which connects as postgres
  // without a password. -N skips syncing to disk, and this parent waits for initdb itself.
  const pid_t initdb = spawn({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-A", "trust", "-U",
                              "postgres", "-E", "UTF8", "--locale=C", "-N"},
                             dir_ / "initdb.log", false);
  if (!WaitExit(initdb, std::chrono::seconds(120), &status)) {
    ::kill(initdb, SIGKILL);
    ::waitpid(initdb, &status, 0);
    throw std::runtime_error("initdb took too long: " + FileText(dir_ / "initdb.log"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("initdb failed: " + FileText(dir_ / "initdb.log"));
  // The station role logs in with a password, everybody else is trusted: a wrong password can be shown.
  std::ofstream(dir_ / "data" / "pg_hba.conf") << "local all station scram-sha-256\nlocal all all trust\n";
  start();
  query("postgres", "CREATE ROLE station LOGIN PASSWORD 'right'");
}

// Forks and execs argv with stdin from /dev/null, stdout and stderr appended to log, and dir_ as
// working directory. The child exits 126 if its set-up fails and 127 if exec fails, which the
// caller sees in the wait status.
pid_t PostgresServer::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                            bool dieWithParent) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC keeps this descriptor out of other programs; the child's dup2 copies onto 1 and 2 do
  // not carry the flag, so they survive exec.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + log.string());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (switchUser_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0))
      ::_exit(126);
    // After the change of user, which would clear it: a crashed test program takes its server along.
    if (dieWithParent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(dir_.c_str()) != 0)
      ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void PostgresServer::start() {
  // -k puts the socket in dir_, and an empty listen_addresses opens no TCP port. fsync and
  // full_page_writes are off, so writes are not forced to disk.
  pid_ = spawn(
      {(bin_ / "postgres").string(), "-D", (dir_ / "data").string(), "-k", dir_.string(), "-p", kPort, "-c",
       "listen_addresses=", "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=60"},
      dir_ / "server.log", true);
  const std::string where = "host=" + dir_.string() + " port=" + kPort + " dbname=postgres user=postgres";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 20 ms for up to 60 s. A postgres that exits early is reaped and pid_ reset, so a
  // later stop() does nothing. On timeout it is stopped before the throw.
  while (PQping(where.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the server did not start: " + FileText(dir_ / "server.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("the server did not answer within a minute: " + FileText(dir_ / "server.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A pid_ of -1 makes repeated calls harmless. The data directory stays, so start() can run the
// same cluster again.
void PostgresServer::stop() {
  if (pid_ < 0) return;
  int status = 0;
  ::kill(pid_, SIGQUIT);  // pg_ctl stop -m immediate
  if (!WaitExit(pid_, std::chrono::seconds(10), &status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void PostgresServer::shutDown() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void PostgresServer::createDatabase(const std::string& name, const std::string& owner,
                                    const std::string& options) {
  query("postgres", "CREATE DATABASE " + name + " OWNER " + owner + " " + options);
}

std::string PostgresServer::url(const std::string& database, const std::string& user) const {
  return "postgresql://" + user + "@/" + database + "?host=" + dir_.string() + "&port=" + kPort;
}

// Opens a fresh connection as postgres for each call and closes it before returning or throwing. A
// first value that is SQL NULL comes back as "", and an error throws with the statement in front.
std::string PostgresServer::query(const std::string& database, const std::string& sql) const {
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const std::string host = dir_.string();
  const char* values[] = {host.c_str(), kPort, database.c_str(), "postgres", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  std::string failure, value;
  if (PQstatus(c) != CONNECTION_OK) {
    failure = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      failure = PQresultErrorMessage(r);
    else if (PQntuples(r) > 0 && PQnfields(r) > 0)
      value = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  if (!failure.empty()) throw std::runtime_error(sql + ": " + failure);
  return value;
}

}  // namespace tarvel::test
