// The menu entry's texts in the user's language, shared by both entries:
// the classic entry's text is the Explorer command's title, its help text
// the command's tooltip.
#pragma once

#include "platform/win32.h"

// The texts' string identifiers in the module's string table
// (resources/menu_strings.rc).
enum class EntryText : UINT { Menu = 1, Help = 2 };

// Room for a text and its terminator; every text of the table is shorter.
constexpr int EntryTextCapacity = 128;

// Loads the text into buffer and answers its length. The string is the one
// of the thread's UI language as LoadStringW chooses it, loaded at each call
// so that a change of language shows without a restart of the host. When
// none can be loaded (a missing block, a failed call, an empty string), it
// is today's English constant: an entry is never empty.
int LoadEntryText(EntryText which, WCHAR (&buffer)[EntryTextCapacity]);
