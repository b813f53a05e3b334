// Windows 11's first context menu: the verbs that a sparse package's
// manifest declares for the selection, each an Explorer command
// (IExplorerCommand) created through the module the manifest names in the
// install folder, asked for its state, title, tooltip and icon, and invoked
// when chosen.
#include <iostream>
#include <memory>
#include <utility>

#include "tools/host/command_apartment.h"
#include "tools/host/host.h"
#include "tools/host/package_manifest.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

// ---- the selection -----------------------------------------------------------

// ".txt" of "C:\dir\notes.txt"; "" when the last name has no extension.
std::u16string ExtensionOf(const std::u16string& path) {
    // A dot counts only after the last separator: in "C:\a.b\notes" the dot is at 4 and the
    // separator at 6, so there is no extension. The dot stays in the result because item types are
    // written with it.
    const size_t slash = path.find_last_of(u"\\/");
    const size_t dot = path.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    return path.substr(dot);
}

// A file matches "*" or its extension, a folder "Directory", a drive root
// "Drive" (a desktop10 type; the desktop5 schema names no drive).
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
            return lstrcmpiW(wide.c_str(), u"Drive") == 0;
    }
    return false;
}

// E_PENDING: the command cannot decide quickly.
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000AL);

// desktop10 item types count from Windows 11 22H2 (build 22621) on; older
// releases skip that namespace, as its IgnorableNamespaces entry lets them.
constexpr DWORD kDesktop10Build = 22621;

// Why the verb is not offered for the selection; "" when every item
// matches one of its item types that the release reads.
std::string NotOfferedBecause(const PackagedVerb& verb, const std::vector<std::u16string>& selection, DWORD build) {
    for (const std::u16string& path : selection) {
        const SelectionType type = TypeOf(path);
        bool matched = false, unread = false;
        for (const ItemType& itemType : verb.itemTypes) {
            const bool read = itemType.schema != 10 || build >= kDesktop10Build;
            const bool match = Matches(itemType.name, path, type);
            matched = matched || (read && match);
            unread = unread || (!read && match);
        }
        if (matched) continue;
        if (unread)
            return ToUtf8(path) + " matches only a desktop10 item type, which build " + std::to_string(build) +
                   " does not read (from " + std::to_string(kDesktop10Build) + " on)";
        switch (type) {
            case SelectionType::Drive:
                return ToUtf8(path) + " is a drive root, and the verb is not declared for Drive";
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
    // The lists own their memory and pointers only borrows it, so both have to live until the
    // array call returns. Sizing the vector up front gives every path its slot; leaving early on a
    // failure frees the lists already made.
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
    // The count and the order are those of the selection, since the loop left on any path that
    // could not be parsed.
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
    // Taken as a callable so that title, tooltip and icon share the ownership and the failure
    // text. A call that succeeds without giving a string reads "(none)", without a reason.
    CTaskMemory<WCHAR> text;
    const HRESULT hr = call(text.put());
    if (FAILED(hr)) return "(none: " + DescribeHResult(hr) + ")";
    return text ? ToUtf8(text.get()) : std::string("(none)");
}

// "path,-202": the group icon it names, as Explorer would find it.
std::string IconText(const std::string& location) {
    // The last comma is the separator, as a folder name may hold commas too. Only ",-" marks a
    // resource identifier; a location such as "x.dll,3" is returned unchanged.
    const size_t comma = location.rfind(',');
    if (comma == std::string::npos || location.compare(comma, 2, ",-") != 0) return location;
    const std::string number = location.substr(comma + 2);
    // Digits only, and at most five of them, so stoul below can neither throw nor overflow. Any
    // other text is shown as the command gave it.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return location;
    const std::u16string file = Text(location.substr(0, comma).c_str());
    // Loaded as data, so the file's resources can be read without running any of its code.
    CUniqueLibrary data(LoadLibraryExW(Wide(file), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    if (!data) return location + " (the file cannot be read: " + DescribeWin32Error(GetLastError()) + ")";
    const WORD id = static_cast<WORD>(std::stoul(number));
    // Each step is taken only when the one before it gave something, so a missing resource ends as
    // a null group and a size of 0, with one test for both.
    HRSRC found = FindResourceW(data.get(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    HGLOBAL loaded = found != nullptr ? LoadResource(data.get(), found) : nullptr;
    const BYTE* group = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    const DWORD size = found != nullptr ? SizeofResource(data.get(), found) : 0;
    // The header alone is 6 bytes; below that not even the count could be read.
    if (group == nullptr || size < 6)
        return location + " (the file has no group icon " + number + ": " + DescribeWin32Error(GetLastError()) + ")";
    // GRPICONDIR: reserved, type, count; then 14 bytes an image, its width first.
    const unsigned count = group[4] | (group[5] << 8);
    std::string sizes;
    // The count comes from the file, so an image is read only when all its 14 bytes lie inside the
    // resource. With a size of 34 = 6 + 2 * 14 the loop stops after two images, even if the header
    // claims more.
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= size; ++i) {
        // The width is a single byte, so the format writes 256 as 0. The widths stand at offsets
        // 6, 20, 34 and so on.
        const unsigned width = group[6 + 14 * i] == 0 ? 256 : group[6 + 14 * i];
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(width);
    }
    return location + " (group icon " + number + " of the file: " + std::to_string(count) + " images, " + sizes +
           " pixels)";
}

// Hidden outranks the rest, since nothing of such an entry is seen. Otherwise the flags combine:
// ECS_DISABLED with ECS_CHECKED gives "disabled, checked".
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
    // GetState asked again with leave to be slow, while the menu is shown:
    // its answer, once `answered` is ready.
    bool pending = false;
    std::shared_future<void> answered;
    HRESULT laterResult = E_PENDING;
    EXPCMDSTATE laterState = ECS_HIDDEN;
    ULONG laterItemCalls = 0;
};

// The install folder: the module's folder, as a Windows path ending in "\".
std::u16string FolderOf(const std::u16string& module) {
    // The separator is kept, so a file name can simply be appended: "C:\qv\ext.dll" gives
    // "C:\qv\".
    const size_t slash = module.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : module.substr(0, slash + 1);
}

// A class's Path inside the install folder; "" when it leaves the folder.
std::u16string ModuleInFolder(const std::u16string& folder, const std::string& path) {
    // "bin/ext.dll" becomes "bin\ext.dll" before the checks, so they have to look for one
    // separator only.
    std::u16string relative = Text(path.c_str());
    for (char16_t& c : relative)
        if (c == u'/') c = u'\\';
    // A leading backslash covers both rooted and network paths; a colon in second place covers
    // "C:\x.dll" as well as "C:x.dll".
    const bool absolute = relative.rfind(u"\\", 0) == 0 || (relative.size() >= 2 && relative[1] == u':');
    // The separators added at both ends let one search find ".." as a whole step anywhere, first
    // and last included. A name such as "a..b" merely contains dots and passes.
    const bool climbs = (u"\\" + relative + u"\\").find(u"\\..\\") != std::u16string::npos;
    // Empty can only mean refused: ReadManifest has already turned away a class without a Path.
    return absolute || climbs ? std::u16string() : folder + relative;
}

class CPackagedMenu {
public:
    // classic: the classic menu lists the package's verbs, after its
    // handlers' entries, loading modules through the handlers' cache.
    // The classic menu's commands live in an apartment of their own (the
    // surrogate's), which every call on them goes to.
    CPackagedMenu(const MenuRequest& request, const Manifest& manifest, std::u16string folder, bool classic,
                  CModuleCache* shared = nullptr)
        : Request(request), Declared(manifest), Folder(std::move(folder)), Classic(classic),
          Servers(shared != nullptr ? *shared : OwnServers), Site(MakeFolderViewSite()),
          Apartment(classic ? std::make_unique<CCommandApartment>() : nullptr) {}

    ~CPackagedMenu() {
        // The commands go, in their apartment, before their modules may be
        // freed; calls still queued run first.
        OnCommandThread([&] {
            for (auto& entry : Entries) LeaveSite(entry->command.get());
            Entries.clear();
        });
    }
    CPackagedMenu(const CPackagedMenu&) = delete;
    CPackagedMenu& operator=(const CPackagedMenu&) = delete;

    // Shows every verb of the manifest and what it offers; the exit code of
    // the first verb that could not be asked.
    int Show(IShellItemArray* items) {
        int result = kSuccess;
        const DWORD build = QvTestWindowsBuild();
        for (const PackagedVerb& verb : Declared.verbs) {
            std::string types;
            for (const ItemType& type : verb.itemTypes)
                types += (types.empty() ? "" : ", ") + type.name + (type.schema == 10 ? " (desktop10)" : "");
            std::cout << "verb " << verb.id << ": class {" << verb.classText << "}, item types " << types << "\n";
            if (const std::string why = NotOfferedBecause(verb, Request.selection, build); !why.empty()) {
                std::cout << "  not offered: " << why << "\n";
                continue;
            }
            const int code = Offer(verb, items);
            if (result == kSuccess) result = code;
        }
        if (Entries.empty())
            std::cout << (Classic ? "the classic menu" : "the first menu") << " holds no entry from the package\n";
        return result;
    }

    // The entry of the verb, or null with the reason printed.
    // The entry whose title is text, or null.
    OfferedEntry* FindTitle(const std::u16string& text) {
        for (auto& entry : Entries)
            if (lstrcmpiW(Text(entry->title.c_str()).c_str(), text.c_str()) == 0) return entry.get();
        return nullptr;
    }

    OfferedEntry* Find(const std::u16string& verb, bool quiet = false) {
        for (auto& entry : Entries)
            if (lstrcmpiW(Text(entry->verb->id.c_str()).c_str(), verb.c_str()) == 0) return entry.get();
        if (quiet) return nullptr;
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

    // The chosen entry's command, run where the command lives.
    HRESULT Invoke(const OfferedEntry& entry, IShellItemArray* items) {
        HRESULT hr = E_UNEXPECTED;
        OnCommandThread([&] { hr = entry.command.get()->Invoke(items, nullptr); });
        return hr;
    }

    // Waits for the answers asked for while the menu was shown, and takes
    // the entries they hide out of the menu, as Explorer updates it.
    void TakePendingAnswers() {
        for (auto it = Entries.begin(); it != Entries.end();) {
            OfferedEntry& entry = **it;
            if (!entry.pending) {
                ++it;
                continue;
            }
            entry.answered.wait();
            entry.pending = false;
            std::cout << "the answer to GetState with fOkToBeSlow TRUE for \"" << entry.title << "\" (verb "
                      << entry.verb->id << ") arrived from the command's apartment thread, after "
                      << entry.laterItemCalls << " shell-item calls: "
                      << (FAILED(entry.laterResult) ? "failed: " + DescribeHResult(entry.laterResult)
                                                    : StateText(entry.laterState))
                      << "\n";
            if (FAILED(entry.laterResult) || (entry.laterState & ECS_HIDDEN)) {
                std::cout << "  the entry leaves the menu\n";
                OnCommandThread([&] {
                    LeaveSite(entry.command.get());
                    it = Entries.erase(it);
                });
                continue;
            }
            entry.state = entry.laterState;
            ++it;
        }
    }

private:
    // Runs call where the commands live: the apartment's thread, or this one.
    void OnCommandThread(const std::function<void()>& call) {
        if (Apartment) {
            Apartment->Call(call);
        } else {
            call();
        }
    }

    static void LeaveSite(IExplorerCommand* command) {
        CUniqueInterface<IObjectWithSite> sited;
        if (SUCCEEDED(command->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(sited.put()))) && sited)
            sited.get()->SetSite(nullptr);
    }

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
        auto entry = std::make_unique<OfferedEntry>();
        entry->verb = &verb;
        entry->handler = handler;
        HRESULT hr = S_OK;
        bool created = false;
        OnCommandThread([&] {
            CUniqueInterface<IClassFactory> factory;
            hr = server->getClassObject(verb.classId, IID_IClassFactory, OutInterface(factory));
            if (FAILED(hr)) return;
            created = true;
            hr = factory.get()->CreateInstance(nullptr, IID_IExplorerCommand, OutInterface(entry->command));
        });
        if (!created) {
            std::cout << "  skipped: the module does not serve the class: DllGetClassObject failed: "
                      << DescribeHResult(hr) << "\n";
            return kCallFailed;
        }
        if (FAILED(hr)) {
            std::cout << "  skipped: CreateInstance for IExplorerCommand failed: " << DescribeHResult(hr) << "\n";
            return kCallFailed;
        }
        IExplorerCommand* command = entry->command.get();
        // Explorer places the command in the folder view's site first.
        HRESULT sited = E_NOINTERFACE;
        OnCommandThread([&] {
            CUniqueInterface<IObjectWithSite> withSite;
            sited = command->QueryInterface(IID_IObjectWithSite, OutInterface(withSite));
            if (SUCCEEDED(sited) && withSite) sited = withSite.get()->SetSite(Site.get());
        });
        std::cout << "  site:      "
                  << (SUCCEEDED(sited) ? "the folder view, whose browser's window is " +
                                             OwnerWindowText(GetDesktopWindow())
                                       : "none: IObjectWithSite " + DescribeHResult(sited))
                  << "\n";
        // Windows 11's first menu asks with leave to be slow, as logs of
        // Explorer published by other vendors show: the menu waits for it.
        // The classic menu asks without it first and, on E_PENDING, again
        // with it while the menu is shown.
        const ULONG itemCallsBefore = QvTestShellItemCalls();
        OnCommandThread([&] { hr = command->GetState(items, Classic ? FALSE : TRUE, &entry->state); });
        const ULONG quickItemCalls = QvTestShellItemCalls() - itemCallsBefore;
        if (hr == kPending && Classic) {
            std::cout << "  GetState answers E_PENDING, the menu having waited for " << quickItemCalls
                      << " shell-item calls; asked again with fOkToBeSlow TRUE on the command's apartment thread, "
                         "and shown meanwhile as GetState left it\n";
            entry->pending = true;
            hr = S_OK;
        }
        if (FAILED(hr)) {
            std::cout << "  skipped: GetState failed: " << DescribeHResult(hr) << "\n";
            OnCommandThread([&] {
                LeaveSite(command);
                entry.reset();
            });
            return kCallFailed;
        }
        if (entry->state & ECS_HIDDEN) {
            std::cout << "  hidden: GetState answers ECS_HIDDEN\n";
            PrintSelectionCauses(Request.selection);
            OnCommandThread([&] {
                LeaveSite(command);
                entry.reset();
            });
            return kSuccess;
        }
        std::string tooltip, icon;
        OnCommandThread([&] {
            entry->title = CommandText([&](LPWSTR* out) { return command->GetTitle(items, out); });
            tooltip = CommandText([&](LPWSTR* out) { return command->GetToolTip(items, out); });
            icon = CommandText([&](LPWSTR* out) { return command->GetIcon(items, out); });
        });
        std::cout << "entry \"" << entry->title << "\" from {" << verb.classText << "}, verb " << verb.id << "\n"
                  << "  tooltip:   " << tooltip << "\n"
                  << "  icon:      " << IconText(icon) << "\n"
                  << "  state:     " << StateText(entry->state) << (entry->pending ? " (until the answer)" : "")
                  << "\n";
        if (entry->pending) {
            // Posted after the texts: the apartment runs one call at a time,
            // and the menu waits for no call behind this one.
            OfferedEntry* later = entry.get();
            later->answered = Apartment->Post([later, items] {
                const ULONG before = QvTestShellItemCalls();
                later->laterResult = later->command.get()->GetState(items, TRUE, &later->laterState);
                later->laterItemCalls = QvTestShellItemCalls() - before;
            });
        }
        Entries.push_back(std::move(entry));
        return kSuccess;
    }

    const MenuRequest& Request;
    const Manifest& Declared;
    const std::u16string Folder;
    const bool Classic;
    CModuleCache OwnServers;
    CModuleCache& Servers;
    CUniqueInterface<IUnknown> Site;
    std::unique_ptr<CCommandApartment> Apartment;
    std::vector<std::unique_ptr<OfferedEntry>> Entries;
};

}  // namespace

namespace {

// A manifest to show, and the folder its paths are relative to.
struct MenuSource {
    std::string label;         // what the menu says it shows
    std::string manifestFile;  // host path
    std::u16string folder;     // ends in "\"
    Manifest manifest;
    std::unique_ptr<CPackagedMenu> menu;
};

std::u16string WithBackslash(std::u16string folder) {
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder;
}

// The registered packages as menu sources; false with the message printed
// when the registry cannot be read.
bool RegisteredSources(std::vector<std::unique_ptr<MenuSource>>& sources, int& code) {
    std::vector<PackageRegistration> registered;
    const LONG error = ReadRegistrations(registered);
    if (error != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: cannot read the registered packages: " << DescribeWin32Error(error) << "\n";
        code = ExitCodeForError(static_cast<DWORD>(error));
        return false;
    }
    for (const PackageRegistration& package : registered) {
        bool seen = false;
        for (const auto& known : sources) seen = seen || known->label.find(ToUtf8(package.fullName)) != std::string::npos;
        if (seen) continue;  // for the user and for all users: one package
        auto source = std::make_unique<MenuSource>();
        source->label = "package " + ToUtf8(package.fullName) + " (registered " +
                        (package.allUsers ? "for all users" : "for the user") + ")";
        source->manifestFile = HostPathOf(package.manifest);
        source->folder = WithBackslash(package.externalLocation);
        sources.push_back(std::move(source));
    }
    return true;
}

}  // namespace

int RunPackagedMenu(const PackagedMenuRequest& request) {
    const DWORD build = QvTestWindowsBuild();
    if (build < kFirstMenuBuild) {
        std::cout << "Windows build " << build << " has no first menu of this kind (Windows 11 has one from build "
                  << kFirstMenuBuild << " on): its one context menu is the classic one, which lists the packaged "
                  << "verbs (menu without --windows11)\n";
        return request.optional ? kSuccess : kInputRefused;
    }
    std::vector<std::unique_ptr<MenuSource>> sources;
    if (!request.manifestFile.empty()) {
        // A preview: the manifest is read as it lies, registered or not.
        std::u16string module, named;
        if (const std::string refused = ResolvePath(request.moduleFile, module); !refused.empty()) {
            std::cerr << "quvaro-host: the install folder of a preview is the module's, and " << refused << "\n";
            return kInputRefused;
        }
        if (const std::string refused = ResolvePath(request.manifestFile, named); !refused.empty()) {
            std::cerr << "quvaro-host: cannot use the package manifest: " << refused << "\n";
            return kInputRefused;
        }
        auto source = std::make_unique<MenuSource>();
        source->manifestFile = HostPathOf(named);
        source->folder = FolderOf(module);
        source->label = "a preview of the manifest " + source->manifestFile +
                        ", registered or not (Windows shows only registered packages: package add registers it)";
        sources.push_back(std::move(source));
    } else {
        int code = kSuccess;
        if (!RegisteredSources(sources, code)) return code;
    }
    for (const std::u16string& path : request.menu.selection) std::cout << "selected: " << ToUtf8(path) << "\n";
    if (sources.empty()) {
        std::cout << "no package is registered for the user (package add registers one): the first menu holds no "
                     "packaged entry\n";
        if (!request.menu.verb.empty()) {
            std::cout << "no entry of the first menu has the verb " << ToUtf8(request.menu.verb)
                      << "; nothing was chosen\n";
            return kInputRefused;
        }
        return kSuccess;
    }
    for (auto& source : sources) {
        if (const std::string refused = ReadManifest(source->manifestFile, source->manifest); !refused.empty()) {
            std::cerr << "quvaro-host: cannot use the package manifest " << source->manifestFile << ": " << refused
                      << "\n";
            return kInputRefused;
        }
    }

    if (!EnterExplorerApartment()) return kCallFailed;
    int result = kSuccess;
    {
        CUniqueInterface<IShellItemArray> items;
        std::string failure;
        if (FAILED(MakeShellItems(request.menu.selection, items, failure))) {
            std::cerr << "quvaro-host: cannot make the selection's shell items: " << failure << "\n";
            result = kCallFailed;
        } else {
            for (auto& source : sources) {
                std::cout << "the first menu shows " << source->label << ": " << source->manifest.identity
                          << ", install folder " << ToUtf8(source->folder) << "\n";
                source->menu = std::make_unique<CPackagedMenu>(request.menu, source->manifest, source->folder, false);
                const int code = source->menu->Show(items.get());
                if (result == kSuccess) result = code;
            }
            if (!request.menu.verb.empty()) {
                OfferedEntry* chosen = nullptr;
                for (auto& source : sources)
                    if (chosen == nullptr) chosen = source->menu->Find(request.menu.verb, sources.size() > 1);
                if (chosen == nullptr) {
                    if (sources.size() > 1)
                        std::cout << "no entry of the first menu has the verb " << ToUtf8(request.menu.verb)
                                  << "; nothing was chosen\n";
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
        for (auto& source : sources) source->menu.reset();
    }
    CoUninitialize();
    return result;
}

int ListPackagedVerbsInClassicMenu(const MenuRequest& request, CModuleCache& modules, bool& chose) {
    chose = false;
    const DWORD build = QvTestWindowsBuild();
    if (build < kPackagedVerbBuild) return kSuccess;  // no packaged verb shows before 2004
    std::vector<std::unique_ptr<MenuSource>> sources;
    int code = kSuccess;
    if (!RegisteredSources(sources, code)) return code;
    if (sources.empty()) return kSuccess;
    std::cout << "Explorer lists the registered packages' verbs in this menu too (after the handlers' entries):\n";
    int result = kSuccess;
    CUniqueInterface<IShellItemArray> items;
    std::string failure;
    if (FAILED(MakeShellItems(request.selection, items, failure))) {
        std::cout << "  skipped: cannot make the selection's shell items: " << failure << "\n";
        return kSuccess;
    }
    for (auto& source : sources) {
        if (const std::string refused = ReadManifest(source->manifestFile, source->manifest); !refused.empty()) {
            std::cout << source->label << ": skipped: its manifest " << source->manifestFile
                      << " cannot be used: " << refused << "\n";
            continue;
        }
        std::cout << source->label << ": " << source->manifest.identity << ", install folder "
                  << ToUtf8(source->folder) << "\n";
        source->menu = std::make_unique<CPackagedMenu>(request, source->manifest, source->folder, true, &modules);
        source->menu->Show(items.get());
    }
    // The menu is up; what was asked for while it opened arrives now.
    for (auto& source : sources)
        if (source->menu) source->menu->TakePendingAnswers();
    if (!request.verb.empty()) {
        OfferedEntry* chosen = nullptr;
        CPackagedMenu* owner = nullptr;
        for (auto& source : sources)
            if (chosen == nullptr && source->menu) {
                chosen = request.byText ? source->menu->FindTitle(request.verb) : source->menu->Find(request.verb, true);
                owner = source->menu.get();
            }
        if (chosen != nullptr && !(chosen->state & ECS_DISABLED)) {
            chose = true;
            IShellItemArray* selection = items.get();
            result = RunChosenCommand(chosen->handler, chosen->title, "Invoke", request,
                                      [&] { return owner->Invoke(*chosen, selection); });
        }
    }
    for (auto& source : sources) source->menu.reset();
    return result;
}

}  // namespace host
