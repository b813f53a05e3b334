// The registry's keys and values, and their .reg text form, shared by the
// registry calls and its persistence (not exported).
#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../win32/base.h"
#include "../win32/registry.h"

namespace qvp::registry {

// Where a key lives decides who may write it: machine-wide keys only an
// elevated process; the user's keys always; the empty roots (performance
// data, dynamic data) nobody.
enum class Hive { Machine, User, Empty };

struct Value {
    std::u16string name;  // as first set; empty for the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// An enumeration position cached per map, so that enumeration by index in
// either direction, or repeatedly at index 0 or at the last index, costs
// amortised constant time. Any insertion or removal invalidates it.
template <class Map>
struct Cursor {
    bool valid = false;
    DWORD index = 0;
    typename Map::iterator it;

    // Precondition: i < map.size(). Walks from whichever of the cursor, the
    // first and the last entry is nearest.
    typename Map::iterator At(Map& map, DWORD i) {
        const DWORD last = static_cast<DWORD>(map.size() - 1);
        DWORD distance = valid ? (i > index ? i - index : index - i) : ~DWORD{0};
        if (i < distance) {
            it = map.begin();
            index = 0;
            distance = i;
        }
        if (last - i < distance) {
            it = std::prev(map.end());
            index = last;
        }
        if (i > index) it = std::next(it, i - index);
        if (i < index) it = std::prev(it, index - i);
        index = i;
        valid = true;
        return it;
    }
};

struct Key;
using KeyMap = std::map<std::u16string, std::shared_ptr<Key>>;  // by folded name
using ValueMap = std::map<std::u16string, Value>;               // by folded name

struct Key {
    std::u16string name;  // as created
    std::u16string keyClass;
    Hive hive = Hive::Machine;
    Key* parent = nullptr;  // null for a root and for a deleted key
    bool deleted = false;
    bool isVolatile = false;
    ULONGLONG lastWrite = 0;  // FILETIME units
    KeyMap subkeys;
    ValueMap values;
    Cursor<KeyMap> subkeyCursor;
    Cursor<ValueMap> valueCursor;
};

// The three stored roots; the other predefined keys are views into them.
struct Tree {
    std::shared_ptr<Key> machine;
    std::shared_ptr<Key> users;
    std::shared_ptr<Key> currentUser;
};

ULONGLONG Now();
Tree EmptyTree();
Tree DefaultTree();

// The subkey of that name, or null.
Key* FindSubkey(const Key& key, std::u16string_view name);
// The subkey of that name, added when missing.
Key* AddSubkey(Key& key, std::u16string_view name);
void SetValue(Key& key, std::u16string_view name, DWORD type, std::vector<BYTE> data);
bool EraseValue(Key& key, std::u16string_view name);
// Detaches the subkey and marks its whole subtree deleted, so that handles
// to any of it answer ERROR_KEY_DELETED.
void EraseSubkey(Key& key, KeyMap::iterator subkey);
void MarkDeleted(Key& key);

// .reg text of a key and all below it (volatile keys left out when
// persistent): "[path]" sections and value lines, "\n" line ends in
// export form, "\r\n" and hex wrapped at 80 columns in file form.
enum class TextForm { Export, File };
void FormatSubtree(const Key& key, const std::u16string& path, TextForm form, std::u16string& out);

// The whole file, header included, as UTF-16LE bytes with a BOM.
std::string FormatFile(const Tree& tree);

// Parses file bytes (UTF-16LE with a BOM, or UTF-8 with or without one;
// the header of version 5.00 or REGEDIT4) into a fresh tree. False with a
// description of the first fault ("line N: reason").
bool ParseFile(const std::string& bytes, Tree& tree, std::string& error);

// Applies the file's sections to the tree as the registry editor imports
// them: "[-path]" removes a subtree, "name"=- a value. Sections of
// machine-wide keys are refused unless mayWriteMachine. On failure the tree
// may be half changed: apply to a copy first to change nothing.
bool ApplyFile(const std::string& bytes, Tree& tree, bool mayWriteMachine, std::string& error);

// A deep copy (parents set, enumeration cursors fresh).
Tree CopyTree(const Tree& tree);

// What turns before into after, as .reg sections without the header: a new
// key with all its values, changed and new values, "name"=- for a removed
// value, "[-path]" for a removed key (its subtree goes with it). Parents
// come before children; keys of the classes view are named
// HKEY_CLASSES_ROOT\...; volatile keys are left out. Lines end in "\n".
void FormatChanges(const Tree& before, const Tree& after, std::u16string& out);

}  // namespace qvp::registry
