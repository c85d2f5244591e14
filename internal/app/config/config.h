#pragma once
// The report service's configuration record.

#include <cstdint>
#include <string>

#include "service/util/json/json.h"

namespace app::config {

// Settings of a relational database (the Oracle report database; Mysql is read and printed only).
struct DBSettings {
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;
    std::string Database;
    int64_t MaxOpenConns = 0;
    int64_t MaxIdleConns = 0;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Host", s.Host);
        v("Port", s.Port);
        v("Username", s.Username);
        v("Password", s.Password);
        v("Database", s.Database);
        v("MaxOpenConns", s.MaxOpenConns);
        v("MaxIdleConns", s.MaxIdleConns);
    }
};
using Mysql = DBSettings;
using Oracle = DBSettings;

}  // namespace app::config
