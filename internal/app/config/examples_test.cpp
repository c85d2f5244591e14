// The example configurations under configs/examples describe one configuration in every
// format the loader reads, each in a folder of its own (the loader looks for config.json
// before config.yaml in a folder, so two examples side by side would shadow each other).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "service/util/json/json.h"

namespace app::config {
namespace {

const std::string kExamples = std::string(QAVTOR_SOURCE_DIR) + "/configs/examples/";

// What PrintWithJSON writes for the example at `path` (relative to configs/examples).
std::string Printed(const std::string& path) {
    Config c;
    auto err = Load({kExamples + path}, c);
    EXPECT_FALSE(err) << path << ": " << err.Text();
    EXPECT_TRUE(c.PrintConfig) << path;
    auto printed = MaskedJSON(c);
    EXPECT_FALSE(printed.err) << path << ": " << printed.err.Text();
    return printed.value;
}

// Paths of the members that hold null: keys the file does not give.
void CollectNulls(const service::json::Value& v, const std::string& path, std::vector<std::string>& out) {
    if (v.is_null()) out.push_back(path);
    if (v.is_object()) {
        for (const auto& [key, member] : v.items()) CollectNulls(member, path + "." + key, out);
    }
}

TEST(ExampleConfigs, EveryFormatPrintsTheSameFullConfiguration) {
    const std::string reference = Printed("json/config.json");
    auto tree = service::json::Value::parse(reference);
    std::vector<std::string> nulls;
    CollectNulls(tree, "", nulls);
    EXPECT_TRUE(nulls.empty()) << "keys missing from the JSON example, first: " << nulls.front();
    EXPECT_EQ(tree["WellModelId"], "oilwell");
    EXPECT_EQ(tree["Oracle"]["Port"], 1521);
    EXPECT_EQ(tree["CORS"]["AllowMethods"].size(), 4u);

    for (const char* path : {"yaml/config.yaml", "toml/config.toml", "properties/config.properties", "hcl/config.hcl",
                             "env/config.env", "ini/config.ini"}) {
        EXPECT_EQ(Printed(path), reference) << path;
    }
}

TEST(ExampleConfigs, EachFolderHoldsOneFile) {
    for (const auto& folder : std::filesystem::directory_iterator(kExamples)) {
        if (!folder.is_directory()) continue;
        auto files = std::distance(std::filesystem::directory_iterator(folder.path()), {});
        EXPECT_EQ(files, 1) << folder.path();
    }
}

}  // namespace
}  // namespace app::config
