#pragma once
// The process-wide set-up of the C libraries the connectors use (libcurl, the MongoDB driver).

namespace service {

// Sets the libraries up when made and undoes it, in reverse order, when destroyed. Make one,
// first thing in a program's start-up and before any thread or connector, and let it live
// until nothing uses the libraries any more (a function-local static of main does both, also
// when the program ends with std::exit). One per process: the MongoDB driver cannot be set up
// again once torn down.
class Libraries {
  public:
    Libraries();
    ~Libraries();
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;
};

}  // namespace service
