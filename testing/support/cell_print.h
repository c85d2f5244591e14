#pragma once
// A readable form of a store cell in test failure messages ("number 12.50", "text abc",
// "null"); the test framework finds it next to the cell type.

#include <iosfwd>

#include "service/tsdb/cell.h"

namespace service::tsdb {

void PrintTo(const Cell& c, std::ostream* os);

}  // namespace service::tsdb
