#include "extension/entry_text.h"

#include "server/module_instance.h"

namespace {

// The texts of US English, which the string table also holds.
constexpr WCHAR MenuText[] = W("Scan With Quvaro");
constexpr WCHAR HelpText[] = W("Scan file(s) with Quvaro");

}  // namespace

int LoadEntryText(EntryText which, WCHAR (&buffer)[EntryTextCapacity]) {
    const int length = LoadStringW(ModuleInstance->ModuleHandle, static_cast<UINT>(which), buffer, EntryTextCapacity);
    if (length > 0) {
        return length;
    }
    lstrcpynW(buffer, which == EntryText::Menu ? MenuText : HelpText, EntryTextCapacity);
    return lstrlenW(buffer);
}
