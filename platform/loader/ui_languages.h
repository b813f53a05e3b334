// The UI languages that choose a resource's language, and the language
// search of the resource calls. Inside the platform library only.
#pragma once

#include <vector>

#include "../win32/base.h"

namespace qvp {

// The languages a lookup without a language of its own tries, in order:
// the thread's preferred UI languages, the process's, the user's UI
// language and the system's, each as it is and then as its primary
// language with SUBLANG_NEUTRAL; no language twice. The neutral block and
// the last fallbacks are the lookup's own.
std::vector<LANGID> ResourceLanguageSearch();

// The calling thread's preferences cleared; the process's cleared; the
// user's and the system's back to their defaults.
void ResetUILanguages();

}  // namespace qvp
