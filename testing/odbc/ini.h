#pragma once
// ODBC drivers for tests and the demo: a temporary odbcinst.ini that registers driver names
// to library paths, with the driver manager pointed at it.

#include <map>
#include <memory>
#include <string>

namespace testsupport {

class TempDir;

// The stand-in driver built with the tests (testing/odbc/stub).
std::string OdbcStubLibrary();
// The SQLite ODBC driver of the system.
std::string SqliteOdbcLibrary();

// Writes `folder`/odbcinst.ini (and an empty odbc.ini), one section per driver name.
void WriteOdbcInstIni(const std::string& folder, const std::map<std::string, std::string>& drivers);

// Writes odbcinst.ini into a temporary folder, one section per driver name, and sets
// ODBCSYSINI and ODBCINSTINI to it while the object lives (the former values come back after).
// The driver manager reads the file when a connection opens, so make one before connecting.
class OdbcDrivers {
  public:
    explicit OdbcDrivers(const std::map<std::string, std::string>& drivers);
    ~OdbcDrivers();
    OdbcDrivers(const OdbcDrivers&) = delete;
    OdbcDrivers& operator=(const OdbcDrivers&) = delete;
    const std::string& Folder() const;

  private:
    std::unique_ptr<TempDir> dir_;
    std::map<std::string, std::pair<bool, std::string>> saved_;  // name -> (was set, value)
};

}  // namespace testsupport
