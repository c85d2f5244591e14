#pragma once
// Whole writes to the process's standard output and standard error. Everything the process
// writes to one of them goes through Write: each text is written in one piece under the
// stream's one lock, with write(2) repeated until every byte is out, so that a line of one task
// never lands inside a line of another, however long the line or slow the reader. Safe for
// concurrent use.

#include <string_view>

#include "service/errors/errors.h"

namespace service::stdio {

enum Stream : int { kOut = 1, kErr = 2 };

// Writes text whole to the stream; an error names the failed write(2).
Error Write(Stream stream, std::string_view text);

}  // namespace service::stdio
