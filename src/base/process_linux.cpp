#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/unique.h"

extern char** environ;

namespace orv {

namespace {
// A self-pipe that the context's cancellation writes to, so poll() wakes at once.
struct WakePipe {
  int r = -1, w = -1;
  WakePipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) r = p[0], w = p[1];
  }
  ~WakePipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

Result<pid_t> spawn(const Command& cmd, int outFd, bool nullStdin) {
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nullStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  // Nothing else of ours reaches the program: not the relay socket, the HTTP connections or the
  // log, whether or not whoever opened them asked for close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a kill reaches the children it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Wrap(FromErrno(rc), "exec: " + cmd.program));
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd, Clock::duration limit) {
  if (Error e = ctx.Err()) return Fail(e);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(FromErrno("creating a pipe", errno));
  UniqueFd readEnd{p[0]}, writeEnd{p[1]};
  auto pid = spawn(cmd, writeEnd.get(), true);
  if (!pid) return Fail(pid.error());
  writeEnd.reset();

  WakePipe wake;
  auto reg = ctx.OnCancel([w = wake.w] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(w, &b, 1);
  });
  auto deadline = Clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  ProcessResult res;
  Error stopped;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      stopped = ctx.Err() ? ctx.Err() : ErrProcessTimeout;
      break;
    }
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wake.r, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      stopped = ctx.Err() ? ctx.Err() : ErrCanceled;
      break;
    }
    if (n > 0 && fds[0].revents) {
      ssize_t r = ::read(readEnd.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // every writer closed: the program (and its children) are done
      res.output.append(buf, static_cast<size_t>(r));
    }
  }
  if (stopped) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    waitExit(*pid);
    return Fail(stopped);
  }
  res.exitCode = waitExit(*pid);
  return res;
}

Result<std::string> ProgramPath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(FromErrno("finding the program's path", errno));
    // A result that fills the buffer may have been cut short.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return Fail(Error::New("finding the program's path: too long"));
    buf.resize(buf.size() * 2);
  }
}

Error StartDetached(const Command& cmd) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return FromErrno("opening the null device", errno);
  auto pid = spawn(cmd, devnull, true);
  ::close(devnull);
  if (!pid) return pid.error();
  // Reap it in the background so it does not linger as a zombie.
  std::thread([p = *pid] { waitExit(p); }).detach();
  return Error();
}

}  // namespace orv
