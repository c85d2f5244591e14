#pragma once
// Records read from the platform and from the time-series store.

#include <chrono>
#include <map>
#include <string>

#include "service/util/json/json.h"

namespace app::entity {

struct Project {
    std::string ID;
    std::string Name;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("ID", s.ID, service::json::Tag{"id"});
        v("Name", s.Name, service::json::Tag{"name"});
    }
};

struct Model {
    std::string Id;
    std::string Name;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Id", s.Id, service::json::Tag{"id"});
        v("Name", s.Name, service::json::Tag{"name"});
    }
};

// One node of the well model.
struct Device {
    std::string Id;
    std::string Name;
    std::string Uid;
    entity::Model Model;
    std::map<std::string, service::json::Value> Custom;

    template <class S, class V>
    static void Fields(S& s, V& v) {
        v("Id", s.Id, service::json::Tag{"id"});
        v("Name", s.Name, service::json::Tag{"name"});
        v("Uid", s.Uid, service::json::Tag{"uid"});
        v("Model", s.Model, service::json::Tag{"model"});
        v("Custom", s.Custom, service::json::Tag{"custom"});
    }
};

// One ten-minute bucket of the production query.
struct TYM {
    std::chrono::system_clock::time_point Time{};
    double MaxIA = 0;
};

}  // namespace app::entity
