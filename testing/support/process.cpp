#include "testing/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The POSIX process environment; the Process constructor copies it as the base of the child's
// environment.
extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp fills in the trailing six X characters in place, so the template is copied into a
    // writable, NUL-terminated buffer under the system temporary folder.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Errors are collected in ec instead of thrown, since a destructor must not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// A socket bound to `port` (0: any) on 127.0.0.1, and the port bound; {-1, -1} when it cannot be.
struct Bound {
    int fd = -1;
    int port = -1;
};

// Port 0 lets the kernel choose, and getsockname reads back the port actually given, so the
// returned port is real in both cases. A failed bind closes the socket, so no descriptor leaks.
Bound BindLoopback(int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// The lowest port the system gives to outgoing connections.
int EphemeralLow() {
    // The file holds a low and a high bound, and only the first is read. A missing or unreadable
    // file gives 0, which makes BindTestPort fall back to a kernel-chosen port.
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low ? low : 0;
}

constexpr int kLowestTestPort = 15000;

Bound BindTestPort(int type) {
    // Read once per process, and the initialisation of a function-local static is thread-safe.
    static const int ephemeral_low = EphemeralLow();
    // Random picks need a gap of more than 1000 ports between 15000 and the ephemeral low end. For
    // example, with low 32768 the ports are drawn from 15000 to 32767, with up to 100 tries, and a
    // port in use just fails bind and another is drawn. With a smaller gap, or after 100 failures,
    // the kernel picks any port.
    if (ephemeral_low > kLowestTestPort + 1000) {
        // Each thread has its own generator, seeded once, so concurrent callers share no state.
        thread_local std::mt19937 rng{std::random_device{}()};
        std::uniform_int_distribution<int> pick(kLowestTestPort, ephemeral_low - 1);
        for (int i = 0; i < 100; ++i) {
            if (Bound b = BindLoopback(type, pick(rng)); b.fd >= 0) return b;
        }
    }
    return BindLoopback(type, 0);
}

int BoundPort(int type) {
    // The socket is closed before returning, so the port was only free a moment ago and another
    // program may bind it first. Returns -1 when nothing could be bound.
    Bound b = BindTestPort(type);
    if (b.fd >= 0) ::close(b.fd);
    return b.port;
}

}  // namespace

int FreePort() { return BoundPort(SOCK_STREAM); }
int FreeUdpPort() { return BoundPort(SOCK_DGRAM); }

ClosedPort::ClosedPort() {
    // The bound descriptor is held until destruction. Since it never listens, connections to the
    // port are refused, while no other socket can bind the same address.
    Bound b = BindTestPort(SOCK_STREAM);
    if (b.fd < 0) throw std::runtime_error("no port to hold closed on 127.0.0.1");
    fd_ = b.fd;
    port_ = b.port;
}

ClosedPort::~ClosedPort() { ::close(fd_); }

ListeningPort::ListeningPort() {
    Bound b = BindTestPort(SOCK_STREAM);
    // A backlog of 16 lets connections complete in the kernel queue long before Received accepts
    // them.
    if (b.fd < 0 || ::listen(b.fd, 16) != 0) {
        if (b.fd >= 0) ::close(b.fd);
        throw std::runtime_error("no port to listen on at 127.0.0.1");
    }
    fd_ = b.fd;
    port_ = b.port;
}

ListeningPort::~ListeningPort() { ::close(fd_); }

// Drains every pending connection without blocking: a zero-timeout poll ends the loop once the
// accept queue is empty. Each connection is read until it stays quiet for 200 ms or the peer
// closes. got is engaged at the first accepted connection, so a connection that sent nothing
// yields an empty string, not nullopt.
std::optional<std::string> ListeningPort::Received() {
    std::optional<std::string> got;
    while (true) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) return got;
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return got;
        if (!got) got.emplace();
        char buf[4096];
        for (pollfd p{conn, POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            got->append(buf, static_cast<size_t>(n));
        }
        ::close(conn);
    }
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // A fresh socket is used for each try, since a socket whose connect failed cannot be
        // reused. Success shows only that something accepts on the port, not which process does.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// The inodes of the sockets listening on (TCP) or bound to (UDP) 127.0.0.1:port or any address.
std::set<std::string> PortInodes(int port, Transport transport) {
    const char* table = transport == Transport::kTcp ? "/proc/net/tcp" : "/proc/net/udp";
    const char* state = transport == Transport::kTcp ? "0A" : "07";  // listening, or bound and unconnected
    char loopback[32], any[32];
    // The kernel tables print the port as four upper-case hex digits, so it is formatted the same
    // way; for example, port 15000 becomes 3A98.
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    std::set<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream fields(line);
        std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
        // Lines that don't yield ten fields are skipped.
        if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        // The inode is wrapped as socket:[inode] because that is the form readlink gives for a
        // socket under /proc/<pid>/fd, so GroupHoldsSocket can compare link targets directly.
        if (st == state && (local == loopback || local == any)) inodes.insert("socket:[" + inode + "]");
    }
    return inodes;
}

// True when a process of the process group `group` holds one of the sockets. Processes come
// and go while /proc is read; one that has gone is passed over.
bool GroupHoldsSocket(pid_t group, const std::set<std::string>& sockets) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        // Only process directories have all-digit names; entries such as self are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/<pid>/stat: pid (comm) state ppid pgrp ...; comm may hold blanks.
        std::string stat = ReadFile(it->path() / "stat");
        // The command name may contain blanks or ')', so the last ')' marks where the fixed fields
        // start. A process that vanished reads as an empty file and is skipped here.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        if (!(rest >> state >> ppid >> pgrp) || pgrp != group) continue;
        std::error_code fd_ec;
        // A descriptor directory that can't be read sets fd_ec, which ends the inner loop and
        // moves on to the next process.
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            auto target = fs::read_symlink(fd->path(), link_ec);
            if (!link_ec && sockets.contains(target.string())) return true;
        }
    }
    return false;
}

}  // namespace

bool WaitForOwnPort(Process& server, int port, std::chrono::milliseconds timeout, Transport transport) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The loop runs only while the server is alive, so a server that exits at once with "Address
    // already in use" gives false without waiting out the timeout. Both checks come before the
    // deadline test, so even a zero timeout gets one look. The pid is used as the group id, which
    // matches only when the child was started with new_process_group.
    while (server.Running()) {
        auto inodes = PortInodes(port, transport);
        if (!inodes.empty() && GroupHoldsSocket(server.Pid(), inodes)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void StartOnFreePorts(const std::string& name, const std::function<bool()>& attempt,
                      const std::function<std::string()>& log) {
    constexpr int kAttempts = 5;
    // Stops at the first attempt that returns true; log is called only after all five have failed.
    for (int i = 0; i < kAttempts; ++i) {
        if (attempt()) return;
    }
    throw std::runtime_error(name + " did not start: " + log());
}

void WriteFile(const std::string& path, const std::string& content) {
    // An existing file is replaced whole.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path) {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string FindProgram(const std::string& name) {
    // A name containing a slash is returned as given, unchecked. Otherwise each PATH entry, then
    // the appended system folders, is tried in order, and the first executable match wins. Empty
    // entries are skipped rather than read as the current folder.
    if (name.find('/') != std::string::npos) return name;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/lib/rabbitmq/bin:/usr/local/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

static int OpenOut(const std::string& path) {
    // An empty path sends output to /dev/null; otherwise the file is created or truncated with
    // mode 0644.
    if (path.empty()) return ::open("/dev/null", O_WRONLY);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

Process::Process(const ProcessOptions& options) {
    if (options.argv.empty()) throw std::runtime_error("no program");
    // The program path, argv and envp are all built before fork, so the child does no allocation
    // between fork and execve.
    std::string program = FindProgram(options.argv[0]);
    if (program.empty()) throw std::runtime_error("program not found: " + options.argv[0]);

    // The parent's variables come first, then unset_env removes names and env sets values last, so
    // a key both unset and set ends up set. An entry without '=' is dropped.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : options.unset_env) env.erase(k);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv point into env_strings and args, which must stay alive until execve; the child
    // runs on its copy of this frame.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    if (options.stdin_text && ::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    int out_fd = OpenOut(options.stdout_path);
    int err_fd = OpenOut(options.stderr_path);

    // Files are opened before fork so the child only has to dup2 them. The parent closes its
    // copies after fork.
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The new group's id equals the child's pid, which WaitForOwnPort relies on. A blocked or
        // ignored signal would stay so across execve, so the mask and the listed dispositions are
        // reset; Stop relies on SIGTERM reaching the program.
        if (options.new_process_group) ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(s, SIG_DFL);
        if (options.stdin_text) {
            ::dup2(in_pipe[0], 0);
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
        } else {
            int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, 0);
        }
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Exit code 126 marks a failed chdir and 127 a failed execve, so the parent sees either as
        // an ordinary status from Wait.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    // The read end is closed first and the write end after the whole text, so the child sees end
    // of input. A text larger than the pipe buffer blocks here until the child reads it.
    if (options.stdin_text) {
        ::close(in_pipe[0]);
        const std::string& text = *options.stdin_text;
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(in_pipe[1], text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(in_pipe[1]);
    }
    pid_ = pid;
}

Process::~Process() {
    // Only a child not yet reaped is stopped; a default or moved-from object has pid -1 and is
    // left alone.
    if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(3000));
}

// The source's pid becomes -1, so only the new owner stops or waits on the child.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child this object already owned is stopped before it takes over the other's.
        if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(3000));
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool Process::Running() {
    if (pid_ <= 0 || status_) return false;
    // A zero-timeout Wait reaps an exited child and records its status, so Running can change
    // status_.
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

void Process::Signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 10 ms until the deadline, so a zero timeout checks exactly
// once. The status is cached because a pid can be reaped only once. For example, exit(3) gives 3
// and death by SIGKILL gives 128+9=137. A waitpid error records -1.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0) {
            status_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns the cached status if the child is already reaped. Otherwise it waits up to grace after
// SIGTERM, then up to ten more seconds after SIGKILL, giving -1 if that also times out. The
// signals go to the child's pid only, not its group.
int Process::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    ::kill(pid_, SIGTERM);
    if (auto st = Wait(grace)) return *st;
    ::kill(pid_, SIGKILL);
    return Wait(std::chrono::milliseconds(10000)).value_or(-1);
}

RunResult Run(ProcessOptions options, std::chrono::milliseconds timeout) {
    // Output goes to files rather than pipes, so a chatty program can't block on a full pipe. The
    // files are read after the process has ended or been stopped, and the folder is removed on
    // return. A run that outlives timeout returns Stop's status, for example 143 when SIGTERM ends
    // it.
    TempDir dir("qavtor-run");
    options.stdout_path = dir.File("out");
    options.stderr_path = dir.File("err");
    Process p(options);
    RunResult r;
    auto st = p.Wait(timeout);
    r.status = st ? *st : p.Stop();
    r.out = ReadFile(dir.File("out"));
    r.err = ReadFile(dir.File("err"));
    return r;
}

}  // namespace testsupport
