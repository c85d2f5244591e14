// The XML reader of the REST client's answers and the shaping of its tree into JSON values,
// for a generic value and for a small record with a list, a number and a map.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/xml.h"

namespace {
struct Item {
    std::string Name;
    int64_t Count = 0;
    std::vector<double> Values;
    std::map<std::string, bool> Flags;
    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Name", s.Name, service::json::Tag{"name"});
        v("Count", s.Count, service::json::Tag{"count"});
        v("Values", s.Values, service::json::Tag{"values"});
        v("Flags", s.Flags, service::json::Tag{"flags"});
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace xml = service::api::xml;
    xml::Element root;
    if (xml::Parse(std::string_view(reinterpret_cast<const char*>(data), size), root)) return 0;
    service::json::Value out;
    (void)xml::Shape<service::json::Value>(root, out);
    (void)service::json::Write(out);
    service::json::Value items;
    if (!xml::Shape<std::vector<Item>>(root, items)) {
        std::vector<Item> decoded;
        (void)service::json::Decode(items, decoded);
    }
    return 0;
}
