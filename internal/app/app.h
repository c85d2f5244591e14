#pragma once

namespace app {
// The program's entry: command line, start-up, signal wait and shutdown.
int Main(int argc, char** argv, const char* version);
}  // namespace app
