/*
 * Prints a cell as its kind followed by its value, for test failure output; null and booleans
 * print as a bare word.
 */
#include "testing/support/cell_print.h"

#include <ostream>

namespace service::tsdb {

void PrintTo(const Cell& c, std::ostream* os) {
    switch (c.GetKind()) {
        case Cell::Kind::kNull:
            *os << "null";
            break;
        case Cell::Kind::kBool:
            *os << (c.GetBool() ? "true" : "false");
            break;
        case Cell::Kind::kNumber:
            *os << "number " << c.View();
            break;
        case Cell::Kind::kText:
            *os << "text " << c.View();
            break;
        case Cell::Kind::kInt:
            *os << "int " << c.GetInt();
            break;
        case Cell::Kind::kFloat:
            *os << "float " << c.GetFloat();
            break;
        case Cell::Kind::kTime:
            *os << "time " << c.GetTimeNanos();
            break;
        case Cell::Kind::kBytes:
            *os << "bytes " << c.View().size();
            break;
    }
}

}  // namespace service::tsdb
