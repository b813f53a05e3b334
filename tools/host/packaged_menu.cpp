// Windows 11's first context menu: the verbs that a sparse package's
// manifest declares for the selection, each an Explorer command
// (IExplorerCommand) created through the module the manifest names in the
// install folder, asked for its state, title, tooltip and icon, and invoked
// when chosen.
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

// ---- the manifest ------------------------------------------------------------

// The namespaces of the elements read, as Microsoft's package schema names
// them; a manifest may bind them to any prefix.
const char kFoundation[] = "http://schemas.microsoft.com/appx/manifest/foundation/windows10";
const char kDesktop4[] = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/4";
const char kDesktop5[] = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/5";
const char kCom[] = "http://schemas.microsoft.com/appx/manifest/com/windows10";

// The namespace bound to prefix where node is ("" when none is).
std::string NamespaceOf(pugi::xml_node node, const std::string& prefix) {
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    for (; node; node = node.parent())
        if (const pugi::xml_attribute bound = node.attribute(attribute.c_str())) return bound.value();
    return {};
}

bool IsElement(pugi::xml_node node, const char* uri, const char* local) {
    if (node.type() != pugi::node_element) return false;
    const std::string name = node.name();
    const size_t colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
    return name.substr(colon == std::string::npos ? 0 : colon + 1) == local && NamespaceOf(node, prefix) == uri;
}

std::vector<pugi::xml_node> Children(pugi::xml_node node, const char* uri, const char* local) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node child : node.children())
        if (IsElement(child, uri, local)) found.push_back(child);
    return found;
}

// The children at the end of a path of (namespace, name) steps.
std::vector<pugi::xml_node> Descendants(pugi::xml_node from,
                                        std::initializer_list<std::pair<const char*, const char*>> steps) {
    std::vector<pugi::xml_node> level{from};
    for (const auto& [uri, local] : steps) {
        std::vector<pugi::xml_node> next;
        for (pugi::xml_node node : level)
            for (pugi::xml_node child : Children(node, uri, local)) next.push_back(child);
        level = std::move(next);
    }
    return level;
}

std::u16string Text(const char* utf8) {
    std::u16string text;
    FromUtf8(utf8, text);
    return text;
}

// A class identifier as the schema writes it, without braces (braces are
// taken too).
bool ParseManifestClassId(const std::string& text, GUID& id) {
    return ParseClassId(Text(text.empty() || text[0] == '{' ? text.c_str() : ("{" + text + "}").c_str()), id);
}

bool SameClass(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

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
std::string ReadManifest(const std::string& file, Manifest& manifest) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(file.c_str());
    if (parsed.status == pugi::status_file_not_found) return "no such file";
    if (parsed.status == pugi::status_io_error) return "it cannot be read";
    if (!parsed) {
        // pugixml counts bytes; a reader wants lines.
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = std::min(static_cast<size_t>(parsed.offset), bytes.size());
        const size_t line = 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + at, '\n'));
        return std::string("it is not XML: line ") + std::to_string(line) + ": " + parsed.description();
    }
    const pugi::xml_node package = document.document_element();
    if (!IsElement(package, kFoundation, "Package"))
        return std::string("it is not a package manifest: its root is not a Package element of ") + kFoundation;
    const std::vector<pugi::xml_node> identities = Children(package, kFoundation, "Identity");
    if (identities.size() != 1) return "it has no Identity, or more than one";
    const pugi::xml_node identity = identities.front();
    manifest.identity = std::string(identity.attribute("Name").value()) + " " + identity.attribute("Version").value() +
                        ", publisher " + identity.attribute("Publisher").value();

    const auto extensions = Descendants(package, {{kFoundation, "Applications"},
                                                  {kFoundation, "Application"},
                                                  {kFoundation, "Extensions"}});
    for (pugi::xml_node holder : extensions) {
        for (pugi::xml_node extension : Children(holder, kDesktop4, "Extension")) {
            if (std::string(extension.attribute("Category").value()) != "windows.fileExplorerContextMenus") continue;
            for (pugi::xml_node type :
                 Descendants(extension, {{kDesktop4, "FileExplorerContextMenus"}, {kDesktop5, "ItemType"}})) {
                const std::string typeName = type.attribute("Type").value();
                if (typeName.empty()) return "an ItemType has no Type";
                for (pugi::xml_node verbNode : Children(type, kDesktop5, "Verb")) {
                    PackagedVerb verb;
                    verb.id = verbNode.attribute("Id").value();
                    verb.classText = verbNode.attribute("Clsid").value();
                    if (verb.id.empty()) return "a Verb of item type " + typeName + " has no Id";
                    if (!ParseManifestClassId(verb.classText, verb.classId))
                        return "the Clsid \"" + verb.classText + "\" of verb " + verb.id + " is not a class identifier";
                    PackagedVerb* same = nullptr;
                    for (PackagedVerb& known : manifest.verbs)
                        if (known.id == verb.id && SameClass(known.classId, verb.classId)) same = &known;
                    if (same == nullptr) {
                        manifest.verbs.push_back(verb);
                        same = &manifest.verbs.back();
                    }
                    same->itemTypes.push_back(typeName);
                }
            }
        }
        for (pugi::xml_node extension : Children(holder, kCom, "Extension")) {
            if (std::string(extension.attribute("Category").value()) != "windows.comServer") continue;
            for (pugi::xml_node node : Descendants(extension, {{kCom, "ComServer"},
                                                               {kCom, "SurrogateServer"},
                                                               {kCom, "Class"}})) {
                PackagedClass declared;
                declared.idText = node.attribute("Id").value();
                declared.path = node.attribute("Path").value();
                declared.threadingModel = node.attribute("ThreadingModel").value();
                if (!ParseManifestClassId(declared.idText, declared.id))
                    return "the Id \"" + declared.idText + "\" of a com:Class is not a class identifier";
                if (declared.path.empty()) return "the com:Class " + declared.idText + " has no Path";
                manifest.classes.push_back(declared);
            }
        }
    }
    if (manifest.verbs.empty()) return "it declares no verb of windows.fileExplorerContextMenus";
    return {};
}

// ---- the selection -----------------------------------------------------------

// ".txt" of "C:\dir\notes.txt"; "" when the last name has no extension.
std::u16string ExtensionOf(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    const size_t dot = path.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    return path.substr(dot);
}

// A file matches "*" or its extension, a folder "Directory"; a drive root
// matches no item type the schema has.
bool Matches(const std::string& itemType, const std::u16string& path, SelectionType type) {
    const std::u16string wide = Text(itemType.c_str());
    switch (type) {
        case SelectionType::File: {
            const std::u16string extension = ExtensionOf(path);
            return itemType == "*" || (!extension.empty() && lstrcmpiW(wide.c_str(), extension.c_str()) == 0);
        }
        case SelectionType::Folder:
            return lstrcmpiW(wide.c_str(), u"Directory") == 0;
        case SelectionType::Drive:
            return false;
    }
    return false;
}

// Why the verb is not offered for the selection; "" when every item
// matches one of its item types.
std::string NotOfferedBecause(const PackagedVerb& verb, const std::vector<std::u16string>& selection) {
    for (const std::u16string& path : selection) {
        const SelectionType type = TypeOf(path);
        bool matched = false;
        for (const std::string& itemType : verb.itemTypes) matched = matched || Matches(itemType, path, type);
        if (matched) continue;
        switch (type) {
            case SelectionType::Drive:
                return ToUtf8(path) + " is a drive root, which no item type names";
            case SelectionType::Folder:
                return ToUtf8(path) + " is a folder, and the verb is not declared for Directory";
            case SelectionType::File:
                return ToUtf8(path) + " is a file, and the verb is declared for neither * nor its extension";
        }
    }
    return {};
}

// The shell items of the selection as Explorer hands them to a command:
// one identifier list per parsing name, then one array of them.
HRESULT MakeShellItems(const std::vector<std::u16string>& selection, CUniqueInterface<IShellItemArray>& items,
                       std::string& failure) {
    std::vector<CTaskMemory<ITEMIDLIST_ABSOLUTE>> lists(selection.size());
    std::vector<PCIDLIST_ABSOLUTE> pointers;
    for (size_t i = 0; i < selection.size(); ++i) {
        const HRESULT hr = SHParseDisplayName(Wide(selection[i]), nullptr, lists[i].put(), 0, nullptr);
        if (FAILED(hr)) {
            failure = "SHParseDisplayName of " + ToUtf8(selection[i]) + " failed: " + DescribeHResult(hr);
            return hr;
        }
        pointers.push_back(lists[i].get());
    }
    const HRESULT hr =
        SHCreateShellItemArrayFromIDLists(static_cast<UINT>(pointers.size()), pointers.data(), items.put());
    if (FAILED(hr)) failure = "SHCreateShellItemArrayFromIDLists failed: " + DescribeHResult(hr);
    return hr;
}

// ---- the commands ------------------------------------------------------------

// A string an Explorer command answers, freed with CoTaskMemFree; "(none:
// why)" when the call fails.
template <class Call>
std::string CommandText(Call call) {
    CTaskMemory<WCHAR> text;
    const HRESULT hr = call(text.put());
    if (FAILED(hr)) return "(none: " + DescribeHResult(hr) + ")";
    return text ? ToUtf8(text.get()) : std::string("(none)");
}

// "path,-202": the group icon it names, as Explorer would find it.
std::string IconText(const std::string& location) {
    const size_t comma = location.rfind(',');
    if (comma == std::string::npos || location.compare(comma, 2, ",-") != 0) return location;
    const std::string number = location.substr(comma + 2);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return location;
    const std::u16string file = Text(location.substr(0, comma).c_str());
    CUniqueLibrary data(LoadLibraryExW(Wide(file), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!data) return location + " (the file cannot be read: " + DescribeWin32Error(GetLastError()) + ")";
    const WORD id = static_cast<WORD>(std::stoul(number));
    HRSRC found = FindResourceW(data.get(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    HGLOBAL loaded = found != nullptr ? LoadResource(data.get(), found) : nullptr;
    const BYTE* group = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    const DWORD size = found != nullptr ? SizeofResource(data.get(), found) : 0;
    if (group == nullptr || size < 6)
        return location + " (the file has no group icon " + number + ": " + DescribeWin32Error(GetLastError()) + ")";
    // GRPICONDIR: reserved, type, count; then 14 bytes an image, its width first.
    const unsigned count = group[4] | (group[5] << 8);
    std::string sizes;
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= size; ++i) {
        const unsigned width = group[6 + 14 * i] == 0 ? 256 : group[6 + 14 * i];
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(width);
    }
    return location + " (group icon " + number + " of the file: " + std::to_string(count) + " images, " + sizes +
           " pixels)";
}

std::string StateText(EXPCMDSTATE state) {
    if (state & ECS_HIDDEN) return "hidden";
    std::string text = state & ECS_DISABLED ? "disabled" : "enabled";
    if (state & ECS_CHECKED) text += ", checked";
    return text;
}

struct OfferedEntry {
    const PackagedVerb* verb;
    std::string handler, title;
    CUniqueInterface<IExplorerCommand> command;
    EXPCMDSTATE state = ECS_ENABLED;
};

// The install folder: the module's folder, as a Windows path ending in "\".
std::u16string FolderOf(const std::u16string& module) {
    const size_t slash = module.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : module.substr(0, slash + 1);
}

// A class's Path inside the install folder; "" when it leaves the folder.
std::u16string ModuleInFolder(const std::u16string& folder, const std::string& path) {
    std::u16string relative = Text(path.c_str());
    for (char16_t& c : relative)
        if (c == u'/') c = u'\\';
    const bool absolute = relative.rfind(u"\\", 0) == 0 || (relative.size() >= 2 && relative[1] == u':');
    const bool climbs = (u"\\" + relative + u"\\").find(u"\\..\\") != std::u16string::npos;
    return absolute || climbs ? std::u16string() : folder + relative;
}

class CPackagedMenu {
public:
    CPackagedMenu(const PackagedMenuRequest& request, const Manifest& manifest, std::u16string folder)
        : Request(request), Declared(manifest), Folder(std::move(folder)) {}

    ~CPackagedMenu() {
        // The commands go before their modules may be freed.
        Entries.clear();
    }
    CPackagedMenu(const CPackagedMenu&) = delete;
    CPackagedMenu& operator=(const CPackagedMenu&) = delete;

    // Shows every verb of the manifest and what it offers; the exit code of
    // the first verb that could not be asked.
    int Show(IShellItemArray* items) {
        int result = kSuccess;
        for (const PackagedVerb& verb : Declared.verbs) {
            std::string types;
            for (const std::string& type : verb.itemTypes) types += (types.empty() ? "" : ", ") + type;
            std::cout << "verb " << verb.id << ": class {" << verb.classText << "}, item types " << types << "\n";
            if (const std::string why = NotOfferedBecause(verb, Request.menu.selection); !why.empty()) {
                std::cout << "  not offered: " << why << "\n";
                continue;
            }
            const int code = Offer(verb, items);
            if (result == kSuccess) result = code;
        }
        if (Entries.empty()) std::cout << "the first menu holds no entry from the package\n";
        return result;
    }

    // The entry of the verb, or null with the reason printed.
    OfferedEntry* Find(const std::u16string& verb) {
        for (auto& entry : Entries)
            if (lstrcmpiW(Text(entry->verb->id.c_str()).c_str(), verb.c_str()) == 0) return entry.get();
        bool declared = false;
        std::string all;
        for (const PackagedVerb& known : Declared.verbs) {
            declared = declared || lstrcmpiW(Text(known.id.c_str()).c_str(), verb.c_str()) == 0;
            all += (all.empty() ? "" : ", ") + known.id;
        }
        if (!declared)
            std::cout << "the manifest declares no verb " << ToUtf8(verb) << " (it declares " << all
                      << "); nothing was chosen\n";
        else
            std::cout << "no entry of the first menu has the verb " << ToUtf8(verb) << "; nothing was chosen\n";
        return nullptr;
    }

private:
    int Offer(const PackagedVerb& verb, IShellItemArray* items) {
        const PackagedClass* declared = nullptr;
        for (const PackagedClass& candidate : Declared.classes)
            if (declared == nullptr && SameClass(candidate.id, verb.classId)) declared = &candidate;
        if (declared == nullptr) {
            std::cout << "  skipped: the manifest declares no com:Class " << verb.classText
                      << " in a windows.comServer extension\n";
            return kInputRefused;
        }
        const std::u16string path = ModuleInFolder(Folder, declared->path);
        if (path.empty()) {
            std::cout << "  skipped: the Path " << declared->path << " of com:Class " << declared->idText
                      << " is not inside the install folder " << ToUtf8(Folder) << "\n";
            return kInputRefused;
        }
        std::cout << "  module: " << ToUtf8(path)
                  << (declared->threadingModel.empty() ? "" : ", ThreadingModel " + declared->threadingModel) << "\n";
        int code = kSuccess;
        LoadedModule* server = Servers.Load(path, &code);
        if (server == nullptr) return code;
        const std::string handler = "{" + verb.classText + "} (" + ToUtf8(path) + ")";
        CCrashWatch watch(handler);
        CUniqueInterface<IClassFactory> factory;
        HRESULT hr = server->getClassObject(verb.classId, IID_IClassFactory, OutInterface(factory));
        if (FAILED(hr)) {
            std::cout << "  skipped: the module does not serve the class: DllGetClassObject failed: "
                      << DescribeHResult(hr) << "\n";
            return kCallFailed;
        }
        auto entry = std::make_unique<OfferedEntry>();
        entry->verb = &verb;
        entry->handler = handler;
        hr = factory.get()->CreateInstance(nullptr, IID_IExplorerCommand, OutInterface(entry->command));
        if (FAILED(hr)) {
            std::cout << "  skipped: CreateInstance for IExplorerCommand failed: " << DescribeHResult(hr) << "\n";
            return kCallFailed;
        }
        IExplorerCommand* command = entry->command.get();
        // Windows 11's first menu asks with leave to be slow, as logs of
        // Explorer published by other vendors show: the menu waits for it.
        hr = command->GetState(items, TRUE, &entry->state);
        if (FAILED(hr)) {
            std::cout << "  skipped: GetState failed: " << DescribeHResult(hr) << "\n";
            return kCallFailed;
        }
        if (entry->state & ECS_HIDDEN) {
            std::cout << "  hidden: GetState answers ECS_HIDDEN\n";
            PrintSelectionCauses(Request.menu.selection);
            return kSuccess;
        }
        entry->title = CommandText([&](LPWSTR* out) { return command->GetTitle(items, out); });
        const std::string tooltip = CommandText([&](LPWSTR* out) { return command->GetToolTip(items, out); });
        const std::string icon = CommandText([&](LPWSTR* out) { return command->GetIcon(items, out); });
        std::cout << "entry \"" << entry->title << "\" from {" << verb.classText << "}, verb " << verb.id << "\n"
                  << "  tooltip:   " << tooltip << "\n"
                  << "  icon:      " << IconText(icon) << "\n"
                  << "  state:     " << StateText(entry->state) << "\n";
        Entries.push_back(std::move(entry));
        return kSuccess;
    }

    const PackagedMenuRequest& Request;
    const Manifest& Declared;
    const std::u16string Folder;
    CModuleCache Servers;
    std::vector<std::unique_ptr<OfferedEntry>> Entries;
};

}  // namespace

int RunPackagedMenu(const PackagedMenuRequest& request) {
    std::u16string module;
    if (const std::string refused = ResolvePath(request.moduleFile, module); !refused.empty()) {
        std::cerr << "quvaro-host: the install folder is the module's, and " << refused << "\n";
        return kInputRefused;
    }
    const std::u16string folder = FolderOf(module);
    std::string manifestFile = HostPathOf(folder + u"AppxManifest.xml");
    if (!request.manifestFile.empty()) {
        std::u16string named;
        if (const std::string refused = ResolvePath(request.manifestFile, named); !refused.empty()) {
            std::cerr << "quvaro-host: cannot use the package manifest: " << refused << "\n";
            return kInputRefused;
        }
        manifestFile = HostPathOf(named);
    }
    Manifest manifest;
    if (const std::string refused = ReadManifest(manifestFile, manifest); !refused.empty()) {
        if (request.optional && refused == "no such file") {
            std::cout << "no package manifest at " << manifestFile << ": the first menu has no packaged entry\n";
            return kSuccess;
        }
        std::cerr << "quvaro-host: cannot use the package manifest " << manifestFile << ": " << refused << "\n";
        return kInputRefused;
    }
    for (const std::u16string& path : request.menu.selection) std::cout << "selected: " << ToUtf8(path) << "\n";
    std::cout << "package " << manifest.identity << " (" << manifestFile << "), install folder " << ToUtf8(folder)
              << "\n";

    if (!EnterExplorerApartment()) return kCallFailed;
    int result = kSuccess;
    {
        CUniqueInterface<IShellItemArray> items;
        std::string failure;
        if (FAILED(MakeShellItems(request.menu.selection, items, failure))) {
            std::cerr << "quvaro-host: cannot make the selection's shell items: " << failure << "\n";
            result = kCallFailed;
        } else {
            CPackagedMenu menu(request, manifest, folder);
            result = menu.Show(items.get());
            if (!request.menu.verb.empty()) {
                OfferedEntry* chosen = menu.Find(request.menu.verb);
                if (chosen == nullptr) {
                    result = result == kSuccess ? kInputRefused : result;
                } else if (chosen->state & ECS_DISABLED) {
                    std::cout << "the entry \"" << chosen->title << "\" is disabled; nothing was chosen\n";
                    result = kInputRefused;
                } else {
                    IExplorerCommand* command = chosen->command.get();
                    IShellItemArray* selection = items.get();
                    result = RunChosenCommand(chosen->handler, chosen->title, "Invoke", request.menu,
                                              [&] { return command->Invoke(selection, nullptr); });
                }
            }
        }
    }
    CoUninitialize();
    return result;
}

}  // namespace host
