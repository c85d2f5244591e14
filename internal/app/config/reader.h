#pragma once
// The configuration reader: finds the file over the search directories and the known
// extensions, reads it and has it parsed in the configured type (formats::ParseText) into a
// value tree with lower-case keys, and lets environment variables override the keys the file
// holds.

#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config {

class Reader {
  public:
    void SetConfigName(std::string name) { name_ = std::move(name); }
    void SetConfigType(std::string type) { type_ = std::move(type); }
    // Expands $HOME and other environment references, makes the folder absolute and
    // cleaned, and adds it unless already there.
    void AddConfigPath(const std::string& dir);
    // Applies a path's folder, base name and extension to the name, type and folders.
    void UsePath(const std::string& path);

    // The first existing non-folder entry over the folders and the extensions (formats::Names(),
    // in that order), or the error.
    service::Result<std::string> FindConfigFile() const;
    // Finds, reads and parses the file; keys are lower case, nested maps too.
    service::Result<service::json::Value> ReadInConfig() const;

    const std::string& Name() const { return name_; }
    const std::string& Type() const { return type_; }
    const std::vector<std::string>& Dirs() const { return dirs_; }

  private:
    std::string name_ = "config";
    std::string type_ = "env";
    std::vector<std::string> dirs_;
};

// Replaces each leaf value of tree whose upper-cased dotted key names a set, non-empty
// environment variable by that variable's text.
void ApplyEnvOverride(service::json::Value& tree);

}  // namespace app::config
