#pragma once
// A small command-line parser: named text options with one alias each, required options,
// built-in help and version options and a help command. An option is written with one or
// two hyphens and takes its value from the next argument or after "="; parsing stops at
// the first argument that is not an option (or after "--").

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace app::cli {

struct Flag {
    std::string Name;
    std::string Alias;
    std::string Usage;
    bool Required = false;
};

// What the action sees: the options' values (under both names) and the remaining arguments.
class Context {
  public:
    std::string String(const std::string& name) const;
    bool IsSet(const std::string& name) const { return values_.count(name) != 0; }
    const std::vector<std::string>& Args() const { return args_; }

  private:
    friend struct App;
    std::map<std::string, std::string> values_;
    std::vector<std::string> args_;
};

struct App {
    std::string Name;
    std::string Usage;
    std::string Version;
    std::vector<Flag> Flags;
    std::function<service::Error(const Context&)> Action;

    // Parses args (the program's own name first) and runs the action, or prints help or
    // version, or reports a usage error. Texts go to out; a help request for an unknown
    // command writes to err and ends the process with status 3.
    service::Error Run(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr) const;

    // The help text of the application, shown under the executable's file name.
    std::string HelpText(const std::string& exe) const;
};

}  // namespace app::cli
