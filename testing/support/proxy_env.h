#pragma once
// Names a web proxy in the standard environment variables for the life of the object, then
// restores them: the variables libcurl reads (http_proxy, https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY) name `proxy`, and no_proxy and NO_PROXY hold `no_proxy` (unset when none).

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ProxyEnv {
  public:
    explicit ProxyEnv(const std::string& proxy, const std::optional<std::string>& no_proxy = std::nullopt) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            Set(name, proxy);
        }
        for (const char* name : {"no_proxy", "NO_PROXY"}) Set(name, no_proxy);
    }
    ~ProxyEnv() {
        for (auto& [name, old] : saved_) {
            if (old) {
                setenv(name.c_str(), old->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ProxyEnv(const ProxyEnv&) = delete;
    ProxyEnv& operator=(const ProxyEnv&) = delete;

  private:
    void Set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
