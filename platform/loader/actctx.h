// Activation-context checks the loader shares with CreateActCtxW. Inside
// the platform library only.
#pragma once

#include <string>

#include "../win32/base.h"

namespace qvp {

// 0 when a context can be built from these manifest bytes, otherwise the
// error CreateActCtxW answers (ERROR_SXS_CANT_GEN_ACTCTX).
DWORD ManifestError(const std::string& manifest);

}  // namespace qvp
