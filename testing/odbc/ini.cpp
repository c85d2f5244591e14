/*
 * Registers ODBC driver names to library paths in a temporary odbcinst.ini and points the driver
 * manager at it. Each driver becomes one section with Threading = 0, beside an empty odbc.ini.
 * OdbcDrivers saves ODBCSYSINI and ODBCINSTINI before overwriting them, and its destructor
 * restores each one, or unsets it if it was unset.
 */
#include "testing/odbc/ini.h"

#include <cstdlib>

#include "testing/support/process.h"

namespace testsupport {

// The text of the QAVTOR_ODBC_STUB macro.
std::string OdbcStubLibrary() { return QAVTOR_ODBC_STUB; }

std::string SqliteOdbcLibrary() { return "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so"; }

void WriteOdbcInstIni(const std::string& folder, const std::map<std::string, std::string>& drivers) {
    std::string ini;
    for (const auto& [name, library] : drivers) {
        ini += "[" + name + "]\nDescription = " + name + "\nDriver = " + library + "\nThreading = 0\n\n";
    }
    WriteFile(folder + "/odbcinst.ini", ini);
    WriteFile(folder + "/odbc.ini", "");
}

OdbcDrivers::OdbcDrivers(const std::map<std::string, std::string>& drivers)
    : dir_(std::make_unique<TempDir>("qavtor-odbc")) {
    WriteOdbcInstIni(dir_->Path(), drivers);
    for (const char* var : {"ODBCSYSINI", "ODBCINSTINI"}) {
        const char* old = std::getenv(var);
        // Keeping whether the variable was set means one that was absent is unset again, not left
        // as an empty value.
        saved_[var] = {old != nullptr, old != nullptr ? old : ""};
    }
    setenv("ODBCSYSINI", dir_->Path().c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
}

OdbcDrivers::~OdbcDrivers() {
    for (const auto& [var, old] : saved_) {
        if (old.first) {
            setenv(var.c_str(), old.second.c_str(), 1);
        } else {
            unsetenv(var.c_str());
        }
    }
}

const std::string& OdbcDrivers::Folder() const { return dir_->Path(); }

}  // namespace testsupport
