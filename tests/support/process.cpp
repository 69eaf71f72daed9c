/*
 * Starts a child executable with an exact environment and captured output, and provides test
 * helpers for a free port, an inherited set of environment variables and the open-file limit. The
 * constructor builds argv and envp, forks, and learns over a close-on-exec report pipe whether
 * execve succeeded. A jthread running ReadLoop then moves stdout and stderr bytes into two
 * Captures under mu_ and notifies changed_. WaitForOutput and Wait block on changed_, while
 * TryReap polls waitpid and stores the result in status_ once.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// PassThroughEnvironment copies only these variables, and only those that are set.
constexpr std::array<const char*, 9> kPassThrough = {
    "PATH",         "HOME",          "TZ",           "PGPASSFILE",  "LANG",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Reads errno itself, so it must run before any other call can overwrite errno.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // Moves leave the source at -1, so each descriptor is closed by exactly one owner.
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  // Gives up ownership without closing; the constructor uses it to hand pipe read ends to Captures
  // that close them themselves.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec, so that processes started side by side do not hold each other's pipes.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// NUL-terminated strings for execve, built before fork: the child must not allocate.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;

  // Call once, after storage is final: pointers point into the strings' buffers, and a later
  // push_back to storage could reallocate and move them. The trailing null ends the array as
  // execve requires.
  void Seal() {
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void ExecChild(pid_t parent, int in, int out, int err, int report, const char* path,
                            char* const* argv, char* const* envp) {
  // The child must not outlive a test process that crashes or is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after prctl: a parent that died before the death signal was set has already been
  // replaced, so the signal would never come and the child quits instead.
  if (::getppid() != parent) ::_exit(127);
  // Ignored signals and the signal mask survive execve: start from the defaults.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The originals carry O_CLOEXEC but dup2's copies do not, so the standard streams survive execve
  // while the originals, the report pipe included, are closed.
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  // Reached only when execve failed; its errno goes to the parent over the report pipe.
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

}  // namespace

Environment PassThroughEnvironment() {
  Environment env;
  for (const char* name : kPassThrough) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// Never lowers the limit. With want 4096, a soft limit of 1024 and a hard limit of 1048576, the
// soft limit becomes 4096; with a hard limit of 2048 it returns false without trying.
bool RaiseOpenFileLimit(std::size_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The kernel picks the port on a bind to port 0. The socket closes on return, so the port is known
// to be free only at that moment.
int FreePort() {
  // Bound on the IPv6 wildcard with IPv4 mapped in, the port is free on every local address,
  // as a listener on ":port" needs. Fall back to IPv4 alone where IPv6 is missing.
  Fd s6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s6.Get() >= 0) {
    int off = 0;
    ::setsockopt(s6.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (::bind(s6.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(s6.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      return ntohs(addr.sin6_port);
    }
  }
  Fd s4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s4.Get() < 0) ThrowErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(s4.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s4.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno("bind");
  }
  return ntohs(addr.sin_port);
}

// execve does not search PATH, so binary must be a path; it is also passed as argv[0].
ApiProcess::ApiProcess(const Environment& environment, std::string binary,
                       const std::vector<std::string>& args) {
  CStrings argv;
  argv.storage.push_back(binary);
  argv.storage.insert(argv.storage.end(), args.begin(), args.end());
  argv.Seal();
  CStrings envp;
  for (const auto& [name, value] : environment) envp.storage.push_back(name + "=" + value);
  envp.Seal();

  // Standard input read from /dev/null gives end of file at once.
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.Get() < 0) ThrowErrno("open /dev/null");
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  Pipe report = MakePipe();

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) ThrowErrno("fork");
  if (pid_ == 0) {
    ExecChild(parent, null.Get(), out.write.Get(), err.write.Get(), report.write.Get(),
              binary.c_str(), argv.pointers.data(), envp.pointers.data());
  }

  // The report pipe reaches end of file when execve closes it, or carries execve's errno.
  report.write.Reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(report.read.Get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // A full int means execve failed and the child is about to exit with 127, so it is reaped before
  // throwing. Zero bytes means the pipe was closed, as a successful execve does.
  if (n == sizeof code) {
    int ignored;
    ::waitpid(pid_, &ignored, 0);
    throw std::system_error(code, std::generic_category(), "execve " + binary);
  }

  // Only the read ends are kept. The write ends close when out and err leave scope, which lets the
  // reader see end of file once the child closes its copies.
  out_.fd = out.read.Release();
  err_.fd = err.read.Release();
  // Started last, once both descriptors are in place.
  reader_ = std::jthread([this](std::stop_token stop) { ReadLoop(stop); });
}

// An unreaped child gets SIGKILL and up to 10 s to be reaped. The reader is joined before the
// remaining descriptors are closed, so it never polls a closed one.
ApiProcess::~ApiProcess() {
  if (!status_) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  for (Capture* c : {&out_, &err_}) {
    if (c->fd >= 0) ::close(c->fd);
  }
}

// Polls with a 100 ms timeout so a stop request is noticed within that time even when no data
// comes. The loop ends on its own once both pipes have reached end of file.
void ApiProcess::ReadLoop(std::stop_token stop) {
  std::array<char, 65536> buf;
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{{{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}}};
    {
      std::lock_guard lock(mu_);
      if (out_.closed && err_.closed) return;
      // A negative fd is skipped by poll.
      if (out_.closed) fds[0].fd = -1;
      if (err_.closed) fds[1].fd = -1;
    }
    // Poll errors such as EINTR simply lead to another round.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read of up to 64 KiB per ready pipe per round; a larger burst is taken over several
      // rounds.
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      Capture& c = i == 0 ? out_ : err_;
      if (n > 0) {
        c.data.append(buf.data(), static_cast<std::size_t>(n));
      } else {
        c.closed = true;
        ::close(c.fd);
        c.fd = -1;
      }
      changed_.notify_all();
    }
  }
}

const ApiProcess::Capture& ApiProcess::CaptureOf(Stream stream) const {
  return stream == Stream::kStdout ? out_ : err_;
}

std::string ApiProcess::Output(Stream stream) const {
  std::lock_guard lock(mu_);
  return CaptureOf(stream).data;
}

std::size_t ApiProcess::OutputSize(Stream stream) const {
  std::lock_guard lock(mu_);
  return CaptureOf(stream).data.size();
}

// The predicate runs under mu_ on each wake-up and searches only from next, so repeated
// notifications do not rescan the whole capture. With needle "ready" and 100 bytes captured
// without a match, next becomes 100 - 5 + 1 = 96.
bool ApiProcess::WaitForOutput(Stream stream, std::string_view needle,
                               std::chrono::milliseconds timeout, std::size_t from) const {
  const Capture& c = CaptureOf(stream);
  std::size_t next = from;  // text before this has been searched already
  bool found = false;
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] {
    // When from lies beyond the captured data, nothing is searched until the data reaches it.
    if (c.data.size() >= next) {
      found = c.data.find(needle, next) != std::string::npos;
      // A match may still start in the last needle.size() - 1 bytes searched.
      if (!found && c.data.size() >= needle.size()) {
        next = std::max(next, c.data.size() - needle.size() + 1);
      }
    }
    return found || c.closed;
  });
  return found;
}

// Skipped once reaped, because the pid may by then belong to another process.
void ApiProcess::Kill(int signal) {
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

bool ApiProcess::TryReap() {
  if (status_) return true;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r != pid_) return false;
  // An exit with code 3 gives 3; death by SIGKILL gives -SIGKILL.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return true;
}

bool ApiProcess::Running() {
  return !TryReap();
}

// Polls every 5 ms because waitpid with WNOHANG takes no timeout.
std::optional<int> ApiProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!TryReap()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The pipes may still hold the last lines: let the reader drain them, briefly.
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::seconds(2), [&] { return out_.closed && err_.closed; });
  return status_;
}

}  // namespace support
