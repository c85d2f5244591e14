// The TDengine driver's reading of REST answers. A loopback answerer started once gives each
// statement the fuzzer's bytes as the answer body (the first byte picks the HTTP status); the
// statements go through the public pool with a single connection, so a connection that is not
// given back shows as a hang, and an exception that escapes as a crash.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/context/context.h"
#include "service/init/taos/driver.h"

namespace {

std::mutex answer_mu;
std::string answer;  // the whole HTTP answer for the next statement; guarded by answer_mu

bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Serves one connection: each request (headers, then Content-Length bytes) gets the answer.
void Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        size_t length = 0;
        if (size_t p = in.find("Content-Length: "); p != std::string::npos && p < end) {
            length = std::strtoul(in.c_str() + p + 16, nullptr, 10);
        }
        while (in.size() < end + 4 + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        in.erase(0, end + 4 + length);
        std::string out;
        {
            std::lock_guard<std::mutex> lock(answer_mu);
            out = answer;
        }
        if (!SendAll(fd, out)) return;
    }
}

// Listens on a free loopback port; the answerer runs for the life of the process.
int StartAnswerer() {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(ls, 4) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::abort();
    }
    std::thread([ls] {
        for (;;) {
            int fd = ::accept(ls, nullptr, nullptr);
            if (fd < 0) continue;
            Serve(fd);
            ::close(fd);
        }
    }).detach();
    return ntohs(addr.sin_port);
}

std::shared_ptr<service::taos::DB> OpenPool() {
    const int port = StartAnswerer();
    auto [db, err] =
        service::taos::DB::Open("taosSql", "root:taosdata@http(127.0.0.1:" + std::to_string(port) + ")/db");
    if (err) std::abort();
    db->SetMaxOpenConns(1);
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<service::taos::DB> db = OpenPool();
    if (size == 0) return 0;
    static constexpr int kStatus[] = {200, 200, 400, 500};
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        std::lock_guard<std::mutex> lock(answer_mu);
        answer = "HTTP/1.1 " + std::to_string(kStatus[data[0] % 4]) +
                 " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        answer.append(body);
    }
    const auto ctx = service::Context::Background();
    (void)db->Exec(ctx, "insert");
    auto [rows, err] = db->Query(ctx, "select");
    if (err) return 0;
    (void)rows->Columns();
    (void)rows->ColumnTypes();
    while (rows->Next()) {
        auto [values, verr] = rows->Values();
        std::vector<std::string> texts(values.size());
        std::vector<std::string*> dest;
        for (auto& t : texts) dest.push_back(&t);
        (void)rows->Scan(dest);
    }
    (void)rows->Close();
    return 0;
}
