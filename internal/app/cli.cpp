/*
 * Parses a command line against the App's flags plus built-in boolean help and version options,
 * then acts in a fixed order: an option given under both names, a syntax error, help, version,
 * copying values between names, required options, the help command, and finally Action with a
 * Context of values and remaining arguments. Every error except a missing help topic is returned
 * after writing to out; a missing topic exits the process.
 */
#include "internal/app/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "service/util/stdio/stdio.h"

namespace app::cli {

using service::Error;
using service::errors::Plain;

namespace {

constexpr const char* kHelpCommandUsage = "Shows a list of commands or help for one command";

struct Definition {
    std::string name;
    std::string alias;
    std::string usage;
    bool boolean = false;
    bool required = false;
};

// All user flags take a value; help and version are appended as booleans, so Find, which returns
// the first match, prefers a user flag of the same name or alias.
std::vector<Definition> Definitions(const std::vector<Flag>& flags) {
    std::vector<Definition> defs;
    for (const auto& f : flags) defs.push_back({f.Name, f.Alias, f.Usage, false, f.Required});
    defs.push_back({"help", "h", "show help", true, false});
    defs.push_back({"version", "v", "print the version", true, false});
    return defs;
}

// One-letter names get one dash and longer ones two: "h" gives "-h", "help" gives "--help".
std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// Only these spellings are accepted; anything else becomes a parse error for the option.
std::optional<bool> ParseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

const Definition* Find(const std::vector<Definition>& defs, const std::string& n) {
    for (const auto& d : defs) {
        if (d.name == n || (!d.alias.empty() && d.alias == n)) return &d;
    }
    return nullptr;
}

// What the command line says, before anything is acted on.
struct Parsed {
    std::map<std::string, std::string> values;  // option values by the name used
    std::map<std::string, bool> flags_on;       // boolean options by the name used
    std::vector<std::string> args;              // what follows the options (unset after a syntax error)
    Error err;                                  // the syntax error that stopped parsing

    // Booleans also store "true" or "false" here, so a boolean given as -x=false still counts as
    // set.
    bool IsSet(const std::string& n) const { return values.count(n) != 0; }
    // Whether a boolean option was switched on under either of its names.
    bool On(const Definition& d) const {
        for (const auto& n : {d.name, d.alias}) {
            if (auto it = flags_on.find(n); it != flags_on.end() && it->second) return true;
        }
        return false;
    }
};

// Reads the options up to the first argument that is not one (or "--", or a syntax error).
Parsed Parse(const std::vector<Definition>& defs, const std::vector<std::string>& args) {
    Parsed p;
    // Index 0 is the program name.
    size_t i = 1;
    while (i < args.size()) {
        const std::string& a = args[i];
        // A lone "-" or any argument not starting with a dash ends the options and stays among the
        // arguments.
        if (a.size() < 2 || a[0] != '-') break;
        std::string name = a.substr(1);
        // One and two dashes are taken alike.
        if (name[0] == '-') {
            name = name.substr(1);
            if (name.empty()) {  // "--" ends the options
                ++i;
                break;
            }
        }
        // Catches forms such as "---x" or "-=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            p.err = Plain("bad flag syntax: " + a);
            return p;
        }
        ++i;
        std::optional<std::string> value;
        // Splits at the first '=', so "--db=a=b" sets db to "a=b".
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Definition* d = Find(defs, name);
        if (d == nullptr) {
            p.err = Plain("flag provided but not defined: -" + name);
            return p;
        }
        if (d->boolean) {
            // A boolean without "=value" is switched on; "-v=false" switches it off.
            auto on = value ? ParseBool(*value) : std::optional<bool>(true);
            if (!on) {
                p.err = Plain(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
                return p;
            }
            p.flags_on[name] = *on;
            p.values[name] = *on ? "true" : "false";
            continue;
        }
        if (!value) {
            if (i >= args.size()) {
                p.err = Plain("flag needs an argument: -" + name);
                return p;
            }
            // The next argument is taken as the value even if it starts with a dash: "-c -x" sets
            // c to "-x".
            value = args[i++];
        }
        p.values[name] = *value;
    }
    // Whatever follows the options is left for the commands and Action.
    p.args.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return p;
}

// The error of an option given under both of its names.
Error BothForms(const std::vector<Definition>& defs, const Parsed& p) {
    for (const auto& d : defs) {
        if (!d.alias.empty() && p.IsSet(d.name) && p.IsSet(d.alias)) {
            std::string first = std::min(d.name, d.alias), second = std::max(d.name, d.alias);
            return Plain(fmt::format("Cannot use two forms of the same flag: {} {}", first, second));
        }
    }
    return {};
}

// Makes each option readable under both of its names.
void ShareValues(const std::vector<Definition>& defs, Parsed& p) {
    // Booleans are skipped because they are read through On, which looks at both names.
    for (const auto& d : defs) {
        if (d.boolean || d.alias.empty()) continue;
        // Copies in whichever direction is missing, so Context::String finds the value under
        // either name.
        if (p.IsSet(d.alias) && !p.IsSet(d.name)) p.values[d.name] = p.values[d.alias];
        if (p.IsSet(d.name) && !p.IsSet(d.alias)) p.values[d.alias] = p.values[d.name];
    }
}

// Looks only at the main name, which after ShareValues also covers a value given under the alias.
const Definition* MissingRequired(const std::vector<Definition>& defs, const Parsed& p) {
    for (const auto& d : defs) {
        if (d.required && !p.IsSet(d.name)) return &d;
    }
    return nullptr;
}

void Write(std::FILE* f, const std::string& s) {
    // Flushes the stdio buffer first so earlier buffered output stays ahead of what service::stdio
    // writes.
    if (f == stdout || f == stderr) {
        std::fflush(f);
        (void)service::stdio::Write(f == stdout ? service::stdio::kOut : service::stdio::kErr, s);
        return;
    }
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CommandHelp(const std::string& exe) {
    return fmt::format(
        "{} help - {}\n\n"
        "Usage:\n  {} help [command]\n\n"
        "Aliases:\n  help, h\n",
        exe, kHelpCommandUsage, exe);
}

}  // namespace

// An unset option reads as an empty string, the same as one set to empty.
std::string Context::String(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

std::string App::HelpText(const std::string& exe) const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& d : Definitions(Flags)) {
        std::string suffix = d.boolean ? "" : " value";
        std::string left = Dashed(d.name) + suffix;
        if (!d.alias.empty()) left += ", " + Dashed(d.alias) + suffix;
        rows.emplace_back(left, d.usage);
    }
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    std::string options;
    for (const auto& [left, usage] : rows) options += fmt::format("  {:<{}}  {}\n", left, width, usage);
    return fmt::format(
        "{} - {}\n\n"
        "Usage:\n  {} [options] [command]\n\n"
        "Version:\n  {}\n\n"
        "Commands:\n  {:<{}}  {}\n\n"
        "Options:\n{}",
        Name, Usage, exe, Version, "help, h", width, kHelpCommandUsage, options);
}

Error App::Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) const {
    const std::string exe = Basename(args.empty() ? Name : args[0]);
    const auto defs = Definitions(Flags);
    Parsed parsed = Parse(defs, args);
    // This check comes before the syntax error, and its message is followed by the help text
    // without the "Incorrect Usage." prefix.
    if (Error e = BothForms(defs, parsed)) {
        Write(out, e.Text() + "\n" + HelpText(exe));
        return e;
    }
    if (parsed.err) {
        Write(out, "Incorrect Usage. " + parsed.err.Text() + "\n\n" + HelpText(exe));
        return parsed.err;
    }
    // Find cannot return null here, since Definitions always appends help and version.
    if (parsed.On(*Find(defs, "help"))) {
        Write(out, HelpText(exe));
        return {};
    }
    if (parsed.On(*Find(defs, "version"))) {
        Write(out, fmt::format("{} version {}\n", Name, Version));
        return {};
    }
    ShareValues(defs, parsed);
    // Help goes to out; the missing-flag error is returned, not printed.
    if (const Definition* d = MissingRequired(defs, parsed)) {
        Write(out, HelpText(exe));
        return Plain(fmt::format("Required flag \"{}\" not set", d->name));
    }
    Context ctx;
    ctx.values_ = std::move(parsed.values);
    ctx.args_ = std::move(parsed.args);
    const auto& rest = ctx.Args();
    // A first argument of help or h is the built-in command: alone it prints the full help, with
    // help or h after it the command's own help.
    if (!rest.empty() && (rest[0] == "help" || rest[0] == "h")) {
        if (rest.size() == 1) {
            Write(out, HelpText(exe));
        } else if (rest[1] == "help" || rest[1] == "h") {
            Write(out, CommandHelp(exe));
        } else {
            Write(err, fmt::format("No help topic for '{}'\n", rest[1]));
            // An unknown topic ends the process with status 3 instead of returning.
            std::exit(3);
        }
        return {};
    }
    // Without an Action the run succeeds with no error.
    return Action ? Action(ctx) : Error();
}

}  // namespace app::cli
