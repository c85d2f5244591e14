// Registers the stand-in driver under the name "oracle" for a demo run:
//   eval "$(qavtor_odbc_register FOLDER)"
// writes FOLDER/odbcinst.ini and prints the variables that point the driver manager at it.
#include <cstdio>
#include <filesystem>

#include "testing/odbc/ini.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    std::string folder = std::filesystem::absolute(argv[1]).string();
    testsupport::WriteOdbcInstIni(folder, {{"oracle", testsupport::OdbcStubLibrary()}});
    std::printf("export ODBCSYSINI='%s' ODBCINSTINI=odbcinst.ini\n", folder.c_str());
    return 0;
}
