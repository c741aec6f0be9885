#include "ipu_elf/child-command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace ipu_elf {
namespace {

struct SignalName {
  int number;
  const char* name;
};

// The signals whose names appear in exit status texts; others show the number alone.
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"},     {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
};

const char* signal_name(int number) {
  for (const SignalName& entry : kSignalNames) {
    if (entry.number == number) return entry.name;
  }
  return nullptr;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  // The front end ignores the broken-pipe signal for itself; an ignored
  // signal would stay ignored across exec, so the child gets the default back.
  // Returns 0 or an error number.
  int restore_broken_pipe_signal() {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }

  int redirect_standard_output(int fd) { return ::posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO); }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// Starts the child; returns its process id or the error number of the failed start.
tl::expected<pid_t, int> spawn(const ChildCommand& command) {
  SpawnSetup setup;
  if (int error = setup.restore_broken_pipe_signal()) return tl::unexpected(error);
  if (command.standard_output) {
    if (int error = setup.redirect_standard_output(*command.standard_output)) return tl::unexpected(error);
  }
  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.arguments.size() + 1);
  argv_storage.push_back(command.program.native());
  argv_storage.insert(argv_storage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program path is never looked up in PATH.
  if (int error = ::posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                environ)) {
    return tl::unexpected(error);
  }
  return pid;
}

// The child's wait status, or the error number of a failed wait.
tl::expected<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(errno);
  }
  return status;
}

}  // namespace

Result<void> run(const ChildCommand& command, std::string_view display_name) {
  auto pid = spawn(command);
  if (!pid) return tl::unexpected(ElfError::io(pid.error()));
  auto status = wait_for(*pid);
  if (!status) return tl::unexpected(ElfError::io(status.error()));
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return tl::unexpected(
      ElfError::tool(std::string(display_name) + " exited with " + detail::exit_status_text(*status)));
}

namespace detail {

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int number = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = signal_name(number)) text += std::string(" (") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // waitpid without WUNTRACED reports only children that have ended.
  return "unrecognised wait status " + std::to_string(wait_status);
}

}  // namespace detail
}  // namespace ipu_elf
