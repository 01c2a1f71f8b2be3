// Starting a child: program lookup on the child's PATH, pipes, posix_spawn.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/process/child.h"

extern char** environ;

namespace vrel::base::process {
namespace {

// What execvp searches when the environment has no PATH at all.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

ProcessError spawn_error(int error) {
  return ProcessError{ProcessErrorKind::kSpawn, error, os_error_text(error)};
}

// The file to execute for `name`, searched on `search_path` the way execvp does: an empty entry
// is the working directory; a match that is not executable is skipped but reported as EACCES
// when nothing better is found.
int find_program(const std::string& name, const char* search_path, std::string& found) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    found = name;
    return 0;
  }
  std::string_view rest = search_path ? search_path : kDefaultSearchPath;
  int error = ENOENT;
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = std::move(candidate);
        return 0;
      }
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return error;
}

// Keeps our pipe ends off 0-2, so that dup2 onto a standard stream never meets its own number
// (which would leave the close-on-exec flag set on the child's stream).
int off_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// A close-on-exec pipe; the end we keep is non-blocking so one thread can drain several.
int make_pipe(UniqueFd& child_end, UniqueFd& our_end, bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(off_standard_streams(fds[0]));
  UniqueFd write_end(off_standard_streams(fds[1]));
  if (!read_end.valid() || !write_end.valid()) return errno;
  child_end = std::move(child_reads ? read_end : write_end);
  our_end = std::move(child_reads ? write_end : read_end);
  if (::fcntl(our_end.get(), F_SETFL, O_NONBLOCK) != 0) return errno;
  return 0;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Connects one standard stream of the child; `our_end` receives our side of a pipe.
int connect_stream(FileActions& actions, int target, Stdio mode, UniqueFd& child_end,
                   UniqueFd& our_end) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe:
      if (int error = make_pipe(child_end, our_end, target == 0)) return error;
      return ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
  }
  return EINVAL;
}

}  // namespace

Result<Child, ProcessError> spawn(const Command& command) {
  // Texts with NUL bytes would be cut short silently by the C interfaces.
  bool valid = !has_nul(command.program);
  for (const auto& arg : command.args) valid = valid && !has_nul(arg);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  const char* search_path = ::getenv("PATH");
  if (command.env) {
    env_entries.reserve(command.env->size());
    search_path = nullptr;
    for (const auto& [name, value] : *command.env) {
      valid = valid && !name.empty() && name.find('=') == std::string::npos && !has_nul(name) &&
              !has_nul(value);
      env_entries.push_back(name + "=" + value);
    }
    envp.reserve(env_entries.size() + 1);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
    if (auto it = command.env->find("PATH"); it != command.env->end()) {
      search_path = it->second.c_str();
    }
  }
  if (!valid) return Err{spawn_error(EINVAL)};

  std::string path;
  if (int error = find_program(command.program, search_path, path)) return Err{spawn_error(error)};

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Child child;
  UniqueFd child_in, child_out, child_err;
  FileActions actions;
  int error = connect_stream(actions, 0, command.stdin_mode, child_in, child.in_);
  if (!error) error = connect_stream(actions, 1, command.stdout_mode, child_out, child.out_);
  if (!error) error = connect_stream(actions, 2, command.stderr_mode, child_err, child.err_);
  if (error) return Err{ProcessError{ProcessErrorKind::kIo, error, os_error_text(error)}};
  // Descriptors that other code opened without close-on-exec must not reach the child either.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttr attr;
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setsigmask(attr.get(), &mask);
  // The host may ignore these (an embedding interpreter ignores SIGPIPE); ignored dispositions
  // survive exec, and children expect the defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  GroupWatch watch;
  if (command.own_process_group) {
    if (command.lease && command.lease->lost()) {
      return Err{ProcessError{ProcessErrorKind::kCancelled, 0, "the lease has run out"}};
    }
    // The watcher first: from its first instruction on, the child is in a watched group.
    auto started = GroupWatch::start(command.lease);
    if (!started) {
      return Err{
          ProcessError{ProcessErrorKind::kIo, started.error(), os_error_text(started.error())}};
    }
    watch = std::move(*started);
    ::posix_spawnattr_setpgroup(attr.get(), watch.group());
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), child_env);
  if (error) return Err{spawn_error(error)};  // the watch is released with nothing in its group
  child.pid_ = pid;
  child.watch_ = std::move(watch);
  // Lost between the check and the start: a watcher that ended at once led no child yet.
  if (command.own_process_group && command.lease && command.lease->lost()) {
    child.kill();
    return Err{ProcessError{ProcessErrorKind::kCancelled, 0, "the lease has run out"}};
  }
  if (command.stdin_mode == Stdio::kPipe) {
    if (command.input.empty()) {
      child.in_.reset();  // nothing to feed: the child sees end of input at once
    } else {
      child.input_ = command.input;
    }
  }
  return child;
}

}  // namespace vrel::base::process
