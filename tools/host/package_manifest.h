// The package manifest as quvaro-host reads it: its identity, the verbs of
// its windows.fileExplorerContextMenus extensions with their item types,
// and the classes of its windows.comServer extensions. pugixml reads it.
#pragma once

#include <string>
#include <vector>

#include "tools/host/host.h"

namespace host {

struct PackagedVerb {
    std::string id;
    std::string classText;
    GUID classId{};
    std::vector<std::string> itemTypes;
};

struct PackagedClass {
    std::string idText;
    GUID id{};
    std::string path, threadingModel;
};

struct Manifest {
    std::string identity;
    std::vector<PackagedVerb> verbs;
    std::vector<PackagedClass> classes;
};

// Reads the verbs and the classes of the manifest at host path file; ""
// on success, else why it cannot be used.
std::string ReadManifest(const std::string& file, Manifest& manifest);

std::u16string Text(const char* utf8);
bool SameClass(const GUID& a, const GUID& b);

}  // namespace host
