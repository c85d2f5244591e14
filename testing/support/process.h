#pragma once
// Test harness support: child processes started and stopped by their own process id,
// free loopback ports and temporary folders. Only what a test starts is ever stopped.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qavtor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago. It lies below the range the
// system hands out to outgoing connections, so that those seldom take it before a server
// binds it; servers started on it still confirm it with WaitForOwnPort.
int FreePort();
// A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
int FreeUdpPort();

// A TCP port on 127.0.0.1 that refuses connections for as long as this lives: it is bound and
// never listened on, so no server started beside the test can take it.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP port on 127.0.0.1 that listens and never answers, for a test that must see nothing
// arrive at it.
class ListeningPort {
  public:
    ListeningPort();
    ~ListeningPort();
    ListeningPort(const ListeningPort&) = delete;
    ListeningPort& operator=(const ListeningPort&) = delete;
    int Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // None while nothing has connected; else the bytes the connections made so far sent
    // (each read for up to 200 ms).
    std::optional<std::string> Received();

  private:
    int fd_ = -1;
    int port_ = 0;
};

// True once a TCP connection to 127.0.0.1:port succeeds within timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

struct ProcessOptions {
    std::vector<std::string> argv;           // argv[0] is looked up on PATH
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;      // removed from the environment
    std::string cwd;                         // empty: current folder
    std::string stdout_path;                 // empty: /dev/null
    std::string stderr_path;                 // empty: /dev/null
    std::optional<std::string> stdin_text;   // none: /dev/null
    bool new_process_group = true;
};

// A child process. Its destructor stops it (SIGTERM, then SIGKILL) if still running.
class Process {
  public:
    Process() = default;
    explicit Process(const ProcessOptions& options);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // Sends a signal to the child only.
    void Signal(int sig);
    // Waits for the exit; returns the exit status, 128+signal for a signal, or nullopt on time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // SIGTERM, wait up to grace, then SIGKILL; returns the status.
    int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end and returns its exit status and what it wrote.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult Run(ProcessOptions options, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

enum class Transport { kTcp, kUdp };

// True once a process of `server`'s process group (the server or a child of it) itself
// listens on 127.0.0.1:port (or binds it, for UDP); false as soon as the server has ended or
// `timeout` has passed. Another program answering on the port does not count.
bool WaitForOwnPort(Process& server, int port, std::chrono::milliseconds timeout,
                    Transport transport = Transport::kTcp);

// Starts a server on ports picked a moment before, which another program may take in between
// (the server then ends at once with "Address already in use"). `attempt` picks fresh ports,
// starts the server and returns whether it listens on them itself; a failed attempt is
// repeated a few times. Throws "<name> did not start: <log()>" when every attempt failed.
void StartOnFreePorts(const std::string& name, const std::function<bool()>& attempt,
                      const std::function<std::string()>& log);

// Path of a program on PATH or in the usual system folders, or empty.
std::string FindProgram(const std::string& name);

}  // namespace testsupport
