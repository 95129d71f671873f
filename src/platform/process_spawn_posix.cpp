/*
 * Starts programs through posix_spawnp and collects how they ended. spawn() builds the argument
 * array and takes the child's streams, signals and session from a SpawnSetup. start_program()
 * leaves the waiting to a detached thread, while run_program() waits itself and turns the result
 * into a Status. Each child started must be waited for once, or it stays behind as a zombie when
 * it ends.
 */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/standard_streams.h"
#include "base/unique_fd.h"
#include "platform/process_spawn.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

enum class Session { own, shared };

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  explicit SpawnSetup(Session session) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Once the session log tees this process's streams, a started program writes to
    // the streams from before the tee: its output is not this program's log.
    const base::FormerStreams former = base::former_standard_streams();
    // The child carries out these actions in the order they are added, so the copies are made
    // before closefrom closes the originals. With a negative descriptor the child keeps this
    // process's current stream.
    if (former.out >= 0) posix_spawn_file_actions_adddup2(&actions_, former.out, STDOUT_FILENO);
    if (former.err >= 0) posix_spawn_file_actions_adddup2(&actions_, former.err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors are opened close-on-exec throughout; this also covers those that
    // libraries open without it.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
    // The program starts with no signal blocked and every signal at its default,
    // whatever the calling thread had.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The mask and the default set above take effect only when these flags are set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
    // In a session of its own the program has no controlling terminal, so Ctrl+C typed in this
    // one's terminal does not reach it.
    if (session == Session::own) flags |= POSIX_SPAWN_SETSID;
#else
    (void)session;
#endif
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The pid is meaningful only when the status is a success.
struct Spawned {
  pid_t pid = -1;
  Status status = Status::success();
};

Spawned spawn(const Command& command, Session session) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  // The array points into the command's own strings, which must stay unchanged until the spawn
  // returns. The cast only suits the parameter type; the strings are not written to.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const SpawnSetup setup(session);
  Spawned out;
  // The error comes back as the return value, not in errno.
  const int rc = posix_spawnp(&out.pid, command.program.c_str(), setup.actions(), setup.attr(),
                              argv.data(), environ);
  if (rc != 0)
    out.status = Status::failure("Could not start " + command.program + ": " + base::error_text(rc));
  return out;
}

// Returns the raw status for the W... macros, or -1 when waiting fails. A wait interrupted by a
// signal is taken up again.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Status start_program(const Command& command) {
  Spawned spawned = spawn(command, Session::own);
  if (!spawned.status) return spawned.status;
  // The thread holds just a copy of the pid, so it can outlive this call.
  std::thread([pid = spawned.pid] { wait_for(pid); }).detach();
  return Status::success();
}

Status run_program(const Command& command, ExitStatus exit_status) {
  Spawned spawned = spawn(command, Session::shared);
  if (!spawned.status) return spawned.status;
  const int status = wait_for(spawned.pid);
  if (status < 0) return Status::failure("Could not wait for " + command.program);
  // This comes first because WEXITSTATUS means something only after a normal exit. Death by a
  // signal is a failure even when the exit status is ignored.
  if (WIFSIGNALED(status))
    return Status::failure(command.program + " was ended by signal " +
                           std::to_string(WTERMSIG(status)));
  if (exit_status == ExitStatus::ignored || WEXITSTATUS(status) == 0) return Status::success();
  return Status::failure(command.program + " exited with status " +
                         std::to_string(WEXITSTATUS(status)));
}

}  // namespace tarnwick::platform
