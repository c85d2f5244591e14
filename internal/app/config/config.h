#pragma once
// The report service's configuration record, its one process-wide instance, the loading
// from the file named on the command line and the print at start.

#include <cstdint>
#include <string>
#include <vector>

#include "service/api/config.h"
#include "service/config/config.h"
#include "service/errors/errors.h"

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
        v("Password", s.Password, service::config::kSecret);
        v("Database", s.Database);
        v("MaxOpenConns", s.MaxOpenConns);
        v("MaxIdleConns", s.MaxIdleConns);
    }
};
using Mysql = DBSettings;
using Oracle = DBSettings;

struct Config {
    std::string RunMode;
    bool PrintConfig = false;
    std::string ReloadFrequency;
    std::string MeasureModelId;
    std::string WellModelId;
    bool Swagger = false;
    config::Mysql Mysql;
    config::Oracle Oracle;
    service::config::TSDB TSDB;
    service::config::Mongo Mongo;
    service::config::HTTP HTTP;
    service::config::CORS CORS;
    service::config::GZIP GZIP;
    service::config::Log Log;
    service::config::Redis Redis;
    service::config::MQ MQ;
    service::config::MQTT MQTT;
    service::config::RabbitMQ RabbitMQ;
    service::api::Config API;

    bool IsDebugMode() const { return RunMode == "debug"; }

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("RunMode", s.RunMode);
        v("PrintConfig", s.PrintConfig);
        v("ReloadFrequency", s.ReloadFrequency);
        v("MeasureModelId", s.MeasureModelId);
        v("WellModelId", s.WellModelId);
        v("Swagger", s.Swagger);
        v("Mysql", s.Mysql);
        v("Oracle", s.Oracle);
        v("TSDB", s.TSDB);
        v("Mongo", s.Mongo);
        v("HTTP", s.HTTP);
        v("CORS", s.CORS);
        v("GZIP", s.GZIP);
        v("Log", s.Log);
        v("Redis", s.Redis);
        v("MQ", s.MQ);
        v("MQTT", s.MQTT);
        v("RabbitMQ", s.RabbitMQ);
        v("API", s.API);
    }
};

// The process-wide configuration: empty until MustLoad, read-only afterwards (also from
// the report's parallel tasks, without locking).
extern Config C;

// Loads the configuration the paths name into out. On failure the error's text is the whole
// message: "Fatal error config file:  <cause>" or "unable to decode into struct:  <cause>".
service::Error Load(const std::vector<std::string>& paths, Config& out);

// Fills C on the first call (later calls do nothing); on failure writes the message after a
// date-time prefix to standard error and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// The JSON text of c with every secret masked (c itself is not changed).
service::Result<std::string> MaskedJSON(const Config& c);

// Writes C's masked JSON and a line end to standard output when PrintConfig is set.
void PrintWithJSON();

}  // namespace app::config
