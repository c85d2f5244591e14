#pragma once
// The name of the JSON value tree for headers that only declare it (parameters, results,
// type aliases); code that builds, reads or stores values includes json.h.

#include <nlohmann/json_fwd.hpp>

namespace service::json {

namespace detail {
template <class Key, class T, class IgnoredLess, class Allocator>
struct ObjectStore;
}  // namespace detail

using Value = nlohmann::basic_json<detail::ObjectStore>;

}  // namespace service::json
