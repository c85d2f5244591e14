/*
 * Serves the MongoDB wire protocol on one IPv4 socket. An acceptor thread polls the listener and
 * starts one worker per connection. Each worker reads a 16-byte header and its body, takes the
 * command document from an OP_MSG or an OP_QUERY on a "$cmd" collection, and answers it with
 * Answer. Its reply goes back in the same framing, so an OP_QUERY gets an OP_REPLY. Open
 * descriptors and workers live in fds_ and workers_ under mu_. Stop shuts the listener first, then
 * every connection, then joins the workers outside the lock.
 */
#include "testing/fakes/mongodb.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace testsupport {
namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr int32_t kHeaderSize = 16;
// Caps the length of a received message and is also what hello reports as maxMessageSizeBytes.
constexpr int32_t kMaxMessage = 48 * 1000 * 1000;

int32_t ReadInt32(const uint8_t* p) {
    int32_t v;
    // memcpy reads the little-endian field without relying on the byte pointer's alignment.
    std::memcpy(&v, p, sizeof v);
    return BSON_UINT32_FROM_LE(v);
}

void PutInt32(std::string& out, int32_t v) {
    int32_t le = BSON_UINT32_TO_LE(v);
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

void PutInt64(std::string& out, int64_t v) {
    int64_t le = BSON_UINT64_TO_LE(v);
    out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

bool ReadFull(int fd, uint8_t* buf, size_t n) {
    while (n > 0) {
        // recv may return fewer bytes than asked, so the loop continues; EINTR retries, while 0
        // (peer closed) or another error gives false.
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// The name of a command: the first key of its document, lower-cased for the legacy spellings.
std::string CommandName(const bson_t* doc) {
    bson_iter_t it;
    // An empty or unreadable document gives an empty name, which the caller answers as an unknown
    // command.
    if (!bson_iter_init(&it, doc) || !bson_iter_next(&it)) return {};
    return bson_iter_key(&it);
}

// Fills reply with the answer to one command document.
void Answer(const bson_t* command, bson_t* reply, int connection_id, std::atomic<int>& pings) {
    std::string name = CommandName(command);
    if (name == "hello" || name == "isMaster" || name == "ismaster") {
        // The primary flag is named as the asking command expects: isWritablePrimary for hello,
        // ismaster for the legacy spellings.
        BSON_APPEND_BOOL(reply, name == "hello" ? "isWritablePrimary" : "ismaster", true);
        BSON_APPEND_BOOL(reply, "helloOk", true);
        BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
        BSON_APPEND_INT32(reply, "maxMessageSizeBytes", kMaxMessage);
        BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100000);
        // BSON dates are milliseconds since the epoch, hence seconds times 1000.
        BSON_APPEND_DATE_TIME(reply, "localTime", static_cast<int64_t>(time(nullptr)) * 1000);
        BSON_APPEND_INT32(reply, "logicalSessionTimeoutMinutes", 30);
        BSON_APPEND_INT32(reply, "connectionId", connection_id);
        BSON_APPEND_INT32(reply, "minWireVersion", 0);
        BSON_APPEND_INT32(reply, "maxWireVersion", 13);
        BSON_APPEND_BOOL(reply, "readOnly", false);
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    } else if (name == "ping") {
        // pings is shared by all connections, so the counter is atomic.
        ++pings;
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    } else if (name == "endSessions" || name == "buildInfo" || name == "buildinfo") {
        BSON_APPEND_DOUBLE(reply, "ok", 1.0);
    } else {
        // Any other name gets ok 0 with an error message and code, so the client sees a failed
        // command rather than a dropped connection.
        BSON_APPEND_DOUBLE(reply, "ok", 0.0);
        std::string message = "no such command: '" + name + "'";
        BSON_APPEND_UTF8(reply, "errmsg", message.c_str());
        BSON_APPEND_INT32(reply, "code", 59);
        BSON_APPEND_UTF8(reply, "codeName", "CommandNotFound");
    }
}

// Fields in wire order: total length including these 16 bytes, this message's id, the id it
// answers, and the opcode.
std::string Header(int32_t length, int32_t request_id, int32_t response_to, int32_t op) {
    std::string out;
    PutInt32(out, length);
    PutInt32(out, request_id);
    PutInt32(out, response_to);
    PutInt32(out, op);
    return out;
}

// The body document of an OP_MSG: the section of kind 0. Document sequences (kind 1) are skipped.
// A document's bytes inside a received message.
struct DocBytes {
    const uint8_t* data;
    size_t size;
};

// p starts after the header: a 4-byte flag word, then sections each made of a kind byte and a
// document or sequence whose leading int32 size counts itself. That size lets either kind be
// skipped. With no kind 0 section the result is empty, and a later kind 0 replaces an earlier one.
std::optional<DocBytes> MsgBody(const uint8_t* p, size_t n) {
    if (n < 4) return std::nullopt;
    uint32_t flags = static_cast<uint32_t>(ReadInt32(p));
    // Flag bit 0 means a 4-byte checksum ends the message, and it is left out of the section walk.
    size_t end = (flags & 1u) ? n - 4 : n;  // a trailing checksum
    size_t off = 4;
    std::optional<DocBytes> body;
    while (off < end) {
        uint8_t kind = p[off++];
        if (off + 4 > end) return std::nullopt;
        int32_t size = ReadInt32(p + off);
        // 5 is the smallest BSON document (size plus terminator), and a size that runs past the
        // end rejects the whole message.
        if (size < 5 || off + static_cast<size_t>(size) > end) return std::nullopt;
        if (kind == 0) body = DocBytes{p + off, static_cast<size_t>(size)};
        off += static_cast<size_t>(size);
    }
    return body;
}

// The query document of an OP_QUERY on a "$cmd" collection.
std::optional<DocBytes> QueryCommand(const uint8_t* p, size_t n) {
    // The body is a flag word, the NUL-terminated collection name, skip and return counts, and
    // then the query document.
    size_t off = 4;  // flags
    // The name is built as a C string only after memchr has found its terminator inside the
    // buffer.
    const void* nul = off < n ? std::memchr(p + off, 0, n - off) : nullptr;
    if (nul == nullptr) return std::nullopt;
    std::string collection(reinterpret_cast<const char*>(p + off));
    // Only names ending in ".$cmd", such as "admin.$cmd", carry commands.
    if (collection.size() < 5 || collection.compare(collection.size() - 5, 5, ".$cmd") != 0) return std::nullopt;
    off += collection.size() + 1 + 8;  // skip, return counts
    if (off + 4 > n) return std::nullopt;
    int32_t size = ReadInt32(p + off);
    if (size < 5 || off + static_cast<size_t>(size) > n) return std::nullopt;
    return DocBytes{p + off, static_cast<size_t>(size)};
}

}  // namespace

// On any failure error_ is set, the socket is closed and no thread starts, so Port stays 0 and
// Stop has nothing to join.
FakeMongo::FakeMongo(const std::string& host, int port) : host_(host) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server on it closed.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        error_ = "not an IPv4 address: " + host;
    } else if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
               ::listen(listen_fd_, 64) != 0) {
        error_ = std::string("cannot listen: ") + std::strerror(errno);
    }
    if (!error_.empty()) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    // getsockname reports the port the system chose when 0 was asked for.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeMongo::~FakeMongo() { Stop(); }

std::string FakeMongo::Uri() const { return "mongodb://" + host_ + ":" + std::to_string(port_); }

void FakeMongo::JoinAcceptor() {
    if (acceptor_.joinable()) acceptor_.join();
}

void FakeMongo::Stop() {
    // Only the first caller shuts the listener; a later or concurrent call just waits for the
    // acceptor, and joinable keeps a second join from happening.
    if (stopping_.exchange(true)) {
        JoinAcceptor();
    } else if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        JoinAcceptor();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        // Shutting each connection makes its worker's blocked recv return, so the joins below
        // finish.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        // Workers are joined after the lock is released, because each worker takes mu_ at its end
        // to remove its descriptor.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void FakeMongo::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 200 ms timeout bounds how long a set stopping_ goes unseen.
        int r = ::poll(&pfd, 1, 200);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        // A shut-down listener reports an error or hang-up here, which ends the loop.
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        // Checked again under mu_: once Stop has taken the worker list, any connection accepted
        // after that is closed here instead of being served.
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
    }
}

void FakeMongo::Serve(int fd) {
    // Ids start at 1 and are unique per server, shared across connections through the atomic
    // counter.
    int connection_id = ++connections_;
    std::vector<uint8_t> buf;
    int32_t next_id = 1;
    for (;;) {
        uint8_t header[kHeaderSize];
        if (!ReadFull(fd, header, sizeof header)) break;
        int32_t length = ReadInt32(header);
        int32_t request_id = ReadInt32(header + 4);
        int32_t op = ReadInt32(header + 12);
        // A length below 16 cannot hold the header, and one above kMaxMessage is not read; both
        // drop the connection.
        if (length < kHeaderSize || length > kMaxMessage) break;
        buf.resize(static_cast<size_t>(length - kHeaderSize));
        if (!ReadFull(fd, buf.data(), buf.size())) break;

        std::optional<DocBytes> bytes = op == kOpMsg     ? MsgBody(buf.data(), buf.size())
                                        : op == kOpQuery ? QueryCommand(buf.data(), buf.size())
                                                         : std::nullopt;
        bson_t command;
        // Not a command this server understands: drop the connection.
        if (!bytes || !bson_init_static(&command, bytes->data, bytes->size)) break;
        bson_t reply = BSON_INITIALIZER;
        Answer(&command, &reply, connection_id, pings_);
        std::string body;
        if (op == kOpMsg) {
            // OP_MSG reply: zero flags, then one kind 0 section whose document is appended below.
            PutInt32(body, 0);  // flags
            body.push_back('\0');
        } else {
            // OP_REPLY: response flags, cursor id, starting index and a count of 1 before the
            // single document.
            PutInt32(body, 0);  // response flags
            PutInt64(body, 0);  // cursor id
            PutInt32(body, 0);  // starting from
            PutInt32(body, 1);  // documents returned
        }
        body.append(reinterpret_cast<const char*>(bson_get_data(&reply)), reply.len);
        bson_destroy(&reply);
        // responseTo carries the client's request id, which is how the driver matches this reply
        // to its request.
        std::string message = Header(static_cast<int32_t>(kHeaderSize + body.size()), next_id++, request_id,
                                     op == kOpMsg ? kOpMsg : kOpReply) +
                              body;
        if (!WriteFull(fd, message)) break;
    }
    std::lock_guard lock(mu_);
    // Erasing and closing under mu_ keeps Stop from shutting a descriptor number after it has been
    // closed and reused.
    std::erase(fds_, fd);
    ::close(fd);
}

}  // namespace testsupport
