#pragma once
// Start-up and the process lifecycle: Run subscribes to the termination signals, Init reads
// the configuration, sets the logger up and opens everything, then Run waits for a signal,
// closes everything and ends the process.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/opened.h"

namespace app {

struct options {
    std::string ConfigFile;  // path of the configuration file, from the command line
    std::string Version;     // shown in the start message
    std::string Dir;         // never set and never read
};

// An option setter: changes the options record.
using Option = std::function<void(options&)>;

Option SetConfigFile(std::string s);
Option SetVersion(std::string s);

using service::Cleanup;

// The process logger from the Log section of the configuration.
std::pair<Cleanup, service::Error> InitLogger();

// Applies the setters, loads and prints the configuration, logs the start message, sets the
// logger up, opens every connection and runs the daily report. Returns the clean-up function
// of everything it opened.
std::pair<Cleanup, service::Error> Init(const service::Context& ctx, const std::vector<Option>& opts);

// How the process's heap serves the report (Init sets it first): blocks of a megabyte and more
// are mapped on their own and go back to the system when freed.
void SetHeapPolicy();

// Subscribes to SIGHUP, SIGINT, SIGTERM and SIGQUIT, runs Init and waits for a signal that
// ends the process. Returns only Init's error; otherwise ends the process itself.
service::Error Run(const service::Context& ctx, const std::vector<Option>& opts);

}  // namespace app
