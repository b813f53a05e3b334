// Reads a package manifest with pugixml.
#include "tools/host/package_manifest.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <regex>
#include <utility>

namespace host {

// The returned string is the only outcome a caller gets, with no separate sign of how the
// conversion went. The argument has to be a null-terminated string.
std::u16string Text(const char* utf8) {
    std::u16string text;
    FromUtf8(utf8, text);
    return text;
}

namespace {

// The namespaces of the elements read, as Microsoft's package schema names
// them; a manifest may bind them to any prefix.
const char kFoundation[] = "http://schemas.microsoft.com/appx/manifest/foundation/windows10";
// The extension and its FileExplorerContextMenus are looked up in this namespace, while the
// ItemType and Verb elements inside them are looked up in desktop5 or desktop10.
const char kDesktop4[] = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/4";
const char kDesktop5[] = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/5";
const char kDesktop10[] = "http://schemas.microsoft.com/appx/manifest/desktop/windows10/10";
const char kUap[] = "http://schemas.microsoft.com/appx/manifest/uap/windows10";
const char kCom[] = "http://schemas.microsoft.com/appx/manifest/com/windows10";

// The namespace bound to prefix where node is ("" when none is).
std::string NamespaceOf(pugi::xml_node node, const std::string& prefix) {
    // An unprefixed element takes the default namespace, declared as plain xmlns; a prefix such as
    // d4 is looked up as xmlns:d4.
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    // The climb starts at the node itself, so the nearest declaration wins over one further out,
    // as XML scoping requires. It ends when parent() of the topmost node gives a null node.
    for (; node; node = node.parent())
        if (const pugi::xml_attribute bound = node.attribute(attribute.c_str())) return bound.value();
    return {};
}

// Compares the bound namespace and not the prefix: d4:Extension matches (kDesktop4, "Extension")
// when xmlns:d4 is bound to that URI. A prefix bound nowhere gives "", which equals none of the
// URIs above.
bool IsElement(pugi::xml_node node, const char* uri, const char* local) {
    if (node.type() != pugi::node_element) return false;
    const std::string name = node.name();
    const size_t colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
    // The local name is compared first, so the ancestors are searched only for elements whose name
    // already fits.
    return name.substr(colon == std::string::npos ? 0 : colon + 1) == local && NamespaceOf(node, prefix) == uri;
}

// Looks at direct children only and keeps document order; no match gives an empty vector.
std::vector<pugi::xml_node> Children(pugi::xml_node node, const char* uri, const char* local) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node child : node.children())
        if (IsElement(child, uri, local)) found.push_back(child);
    return found;
}

// The children at the end of a path of (namespace, name) steps.
std::vector<pugi::xml_node> Descendants(pugi::xml_node from,
                                        std::initializer_list<std::pair<const char*, const char*>> steps) {
    // Each step replaces the level with the matching children of all its nodes, so siblings fan
    // out: one Applications holding two Application elements ends as two nodes. Once a level is
    // empty it stays empty, so a missing element gives an empty result and not an error.
    std::vector<pugi::xml_node> level{from};
    for (const auto& [uri, local] : steps) {
        std::vector<pugi::xml_node> next;
        for (pugi::xml_node node : level)
            for (pugi::xml_node child : Children(node, uri, local)) next.push_back(child);
        level = std::move(next);
    }
    return level;
}

// A class identifier as the schema writes it, without braces (braces are
// taken too).
bool ParseManifestClassId(const std::string& text, GUID& id) {
    // Empty text is passed on as it is, so that it does not become "{}". The temporary string with
    // the added braces lives until the end of the whole expression, which keeps its c_str() valid
    // during the call to Text.
    return ParseClassId(Text(text.empty() || text[0] == '{' ? text.c_str() : ("{" + text + "}").c_str()), id);
}

}  // namespace

// Comparing bytes is sound because a GUID has no padding. Parsed values are compared, so braces or
// letter case in the manifest's text make no difference.
bool SameClass(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Returns "" on success and otherwise the reason for the refusal. Verbs, classes and logos are
// appended and fields are filled along the way, so pass a fresh Manifest and do not use its
// contents after a refusal.
std::string ReadManifest(const std::string& file, Manifest& manifest) {
    std::string bytes;
    if (const std::string why = ReadFile(file, bytes); !why.empty()) return why;
    pugi::xml_document document;
    // load_buffer parses a copy of its own, so bytes is still unchanged when the line of an error
    // is counted below.
    const pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size());
    if (!parsed) {
        // pugixml counts bytes; a reader wants lines.
        const size_t at = std::min(static_cast<size_t>(parsed.offset), bytes.size());
        // One more than the newlines before the error: with two of them ahead of the offset, the
        // line is 3.
        const size_t line = 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + at, '\n'));
        return std::string("it is not XML: line ") + std::to_string(line) + ": " + parsed.description();
    }
    const pugi::xml_node package = document.document_element();
    if (!IsElement(package, kFoundation, "Package"))
        return std::string("it is not a package manifest: its root is not a Package element of ") + kFoundation;
    const std::vector<pugi::xml_node> identities = Children(package, kFoundation, "Identity");
    if (identities.size() != 1) return "it has no Identity, or more than one";
    const pugi::xml_node identity = identities.front();
    // An absent attribute reads as "" in pugixml, so a missing Name, Version or other value here
    // is stored empty and not refused.
    manifest.name = identity.attribute("Name").value();
    manifest.publisher = identity.attribute("Publisher").value();
    manifest.version = identity.attribute("Version").value();
    manifest.architecture = identity.attribute("ProcessorArchitecture").value();
    manifest.resourceId = identity.attribute("ResourceId").value();
    manifest.identity = manifest.name + " " + manifest.version + ", publisher " + manifest.publisher;
    for (pugi::xml_node logo : Descendants(package, {{kFoundation, "Properties"}, {kFoundation, "Logo"}}))
        manifest.logos.push_back(logo.text().get());

    const auto applications = Descendants(package, {{kFoundation, "Applications"}, {kFoundation, "Application"}});
    for (pugi::xml_node application : applications)
        for (pugi::xml_node visual : Children(application, kUap, "VisualElements"))
            for (const char* attribute : {"Square150x150Logo", "Square44x44Logo"})
                if (const pugi::xml_attribute logo = visual.attribute(attribute)) manifest.logos.push_back(logo.value());
    // The Extensions of every Application are pooled, so the verbs and classes of several
    // applications end up in one manifest. An Extensions element directly under Package is not
    // collected.
    std::vector<pugi::xml_node> extensions;
    for (pugi::xml_node application : applications)
        for (pugi::xml_node holder : Children(application, kFoundation, "Extensions")) extensions.push_back(holder);
    for (pugi::xml_node holder : extensions) {
        for (pugi::xml_node extension : Children(holder, kDesktop4, "Extension")) {
            // Extensions of other categories are passed over, not refused.
            if (std::string(extension.attribute("Category").value()) != "windows.fileExplorerContextMenus") continue;
            for (pugi::xml_node menus : Children(extension, kDesktop4, "FileExplorerContextMenus")) {
                // Each schema's ItemType holds that schema's Verb.
                for (const auto& [uri, schema] : {std::pair<const char*, int>{kDesktop5, 5}, {kDesktop10, 10}}) {
                    // All desktop5 item types are read before the desktop10 ones, whatever their
                    // order in the file, and this sets the order of the verbs and of their item
                    // types.
                    for (pugi::xml_node type : Children(menus, uri, "ItemType")) {
                        const std::string typeName = type.attribute("Type").value();
                        if (typeName.empty()) return "an ItemType has no Type";
                        if (schema == 5 && (typeName == "Drive" || typeName == "DesktopBackground"))
                            return "a desktop5:ItemType has the Type " + typeName +
                                   ", which the desktop5 schema does not allow: it is a desktop10:ItemType "
                                   "(Windows 11 22H2, build 22621)";
                        for (pugi::xml_node verbNode : Children(type, uri, "Verb")) {
                            PackagedVerb verb;
                            verb.id = verbNode.attribute("Id").value();
                            verb.classText = verbNode.attribute("Clsid").value();
                            if (verb.id.empty()) return "a Verb of item type " + typeName + " has no Id";
                            if (!ParseManifestClassId(verb.classText, verb.classId))
                                return "the Clsid \"" + verb.classText + "\" of verb " + verb.id +
                                       " is not a class identifier";
                            // A verb is one entry per pair of Id and class. The same pair under a
                            // desktop5 type "*" and a desktop10 type "Drive" gives one
                            // PackagedVerb with two item types; the same Id with another class
                            // gives a second entry.
                            PackagedVerb* same = nullptr;
                            for (PackagedVerb& known : manifest.verbs)
                                if (known.id == verb.id && SameClass(known.classId, verb.classId)) same = &known;
                            if (same == nullptr) {
                                manifest.verbs.push_back(verb);
                                // The pointer is taken after push_back, which may move the
                                // elements, and it is not kept beyond this verb.
                                same = &manifest.verbs.back();
                            }
                            same->itemTypes.push_back(ItemType{typeName, schema});
                        }
                    }
                }
            }
        }
        for (pugi::xml_node extension : Children(holder, kCom, "Extension")) {
            if (std::string(extension.attribute("Category").value()) != "windows.comServer") continue;
            // Each class found is appended as declared; whether a verb refers to it is not checked
            // here.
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
    // Checked once all holders are read, so one application with a verb is enough. A manifest
    // without classes still passes.
    if (manifest.verbs.empty()) return "it declares no verb of windows.fileExplorerContextMenus";
    return {};
}

// The documented pattern of the Identity element's Publisher.
const char kPublisherPattern[] =
    "(CN|L|O|OU|E|C|S|STREET|T|G|I|SN|DC|SERIALNUMBER|Description|PostalCode|POBox|Phone|X21Address|dnQualifier|"
    "(OID\\.(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))+))=(([^,+=\"<>#;])+|\".*\")"
    "(, ((CN|L|O|OU|E|C|S|STREET|T|G|I|SN|DC|SERIALNUMBER|Description|PostalCode|POBox|Phone|X21Address|"
    "dnQualifier|(OID\\.(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))+))=(([^,+=\"<>#;])+|\".*\")))*";

// Returns "" when the publisher is accepted, otherwise the reason, as ReadManifest does.
std::string PublisherRefusal(const std::string& publisher) {
    if (publisher.empty() || publisher.size() > 8192) return "a Publisher is 1 to 8192 characters long";
    // Static, so the long pattern is compiled on the first call only. regex_match needs the whole
    // text to fit: "CN=A, O=B" passes, while "CN=A,O=B" is refused because the separator is a
    // comma and a space.
    static const std::regex pattern(kPublisherPattern);
    if (!std::regex_match(publisher, pattern))
        return "the Publisher \"" + publisher + "\" does not match the Windows 10 schema's pattern " +
               kPublisherPattern + " (a distinguished name, its parts joined by \", \")";
    return {};
}

}  // namespace host
