// The package manifest as quvaro-host reads it: its identity, the verbs of
// its windows.fileExplorerContextMenus extensions with their item types,
// and the classes of its windows.comServer extensions. pugixml reads it.
#pragma once

#include <string>
#include <vector>

#include "tools/host/host.h"

namespace host {

// An item type a verb is declared under, and the schema that declares it:
// desktop5 (Windows 10 1809 on) or desktop10 (Windows 11 22H2, build
// 22621 on, which adds Drive and DesktopBackground).
struct ItemType {
    std::string name;
    int schema = 5;
};

struct PackagedVerb {
    std::string id;
    std::string classText;
    GUID classId{};
    std::vector<ItemType> itemTypes;
};

struct PackagedClass {
    std::string idText;
    GUID id{};
    std::string path, threadingModel;
};

struct Manifest {
    std::string identity;  // for a reader: name, version and publisher
    std::string name, publisher, version, architecture, resourceId;
    std::vector<std::string> logos;  // relative to the install folder
    std::vector<PackagedVerb> verbs;
    std::vector<PackagedClass> classes;
};

// Reads the verbs and the classes of the manifest at host path file; ""
// on success, else why it cannot be used.
std::string ReadManifest(const std::string& file, Manifest& manifest);

std::u16string Text(const char* utf8);

// The Windows 10 foundation schema's pattern of a Publisher (a
// distinguished name, its parts joined by ", "), as an ECMAScript regular
// expression matched whole; cmake/package_manifest.cmake checks the same
// at configure time.
extern const char kPublisherPattern[];
// "" when publisher fits the pattern (1 to 8192 characters), else why not.
std::string PublisherRefusal(const std::string& publisher);
bool SameClass(const GUID& a, const GUID& b);

}  // namespace host
