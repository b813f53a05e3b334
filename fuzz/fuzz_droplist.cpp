// Runs arbitrary bytes as the CF_HDROP block a data object hands to
// Initialize: the whole input is the block, DROPFILES header included, in a
// moveable global block of exactly its size. The answer and the parameter
// string are checked against a plain reading of the same bytes, a refusal
// leaves no earlier selection armed, and every task allocation and
// global block must be given back, the block unlocked before its release.
// The Explorer command's GetState over the same paths must show exactly
// where Initialize accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/extension/shell_item_fakes.h"
#include "tests/extension/test_objects.h"

namespace {

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_droplist: %s\n", what);
    std::abort();
}

// Whether a scanner that reads its command line narrow would split the
// quoted path: its conversion to the system's ANSI code page (best fit, as
// the system converts) holds a double quote, or ends in more backslashes
// than the path, which the quoting doubles only for the path's own. A path
// that does not convert is left out too; one of ASCII alone never changes.
bool SplitsANarrowReading(const std::u16string& path, size_t backslashes) {
    bool ascii = true;
    for (char16_t unit : path) ascii = ascii && unit < 0x80;
    if (ascii) return false;
    const auto* wide = reinterpret_cast<LPCWCH>(path.data());
    const int length = static_cast<int>(path.size());
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return true;
    std::string narrow(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, wide, length, narrow.data(), bytes, nullptr, nullptr) != bytes) return true;
    if (narrow.find('"') != std::string::npos) return true;
    size_t trailing = 0;
    while (trailing < narrow.size() && narrow[narrow.size() - 1 - trailing] == '\\') ++trailing;
    return trailing > backslashes;
}

// What Initialize must answer for the bytes, read the plainest way: every
// unit copied out, the paths split at each NUL. Empty on a refusal. The
// paths of a list that ends inside its block go to *listed (an empty one
// for a path that does not convert).
std::u16string ExpectedString(const uint8_t* data, size_t size, size_t longest, std::vector<std::u16string>* listed) {
    DROPFILES header;
    if (size < sizeof(header)) return {};
    std::memcpy(&header, data, sizeof(header));
    if (header.pFiles < sizeof(header) || header.pFiles > size) return {};
    std::vector<std::u16string> paths;
    std::u16string current;
    bool ended = false;
    const size_t start = header.pFiles;
    if (header.fWide != FALSE) {
        for (size_t at = start; at + 1 < size && !ended; at += 2) {
            const char16_t unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
            if (unit != 0) {
                current.push_back(unit);
            } else if (current.empty()) {
                ended = true;
            } else {
                paths.push_back(current);
                current.clear();
            }
        }
    } else {
        std::string bytes;
        for (size_t at = start; at < size && !ended; ++at) {
            if (data[at] != 0) {
                bytes.push_back(static_cast<char>(data[at]));
                continue;
            }
            if (bytes.empty()) {
                ended = true;
                continue;
            }
            std::u16string wide(bytes.size(), u'\0');
            const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                                  reinterpret_cast<WCHAR*>(wide.data()), static_cast<int>(wide.size()));
            wide.resize(units > 0 ? static_cast<size_t>(units) : 0);
            paths.push_back(wide);  // may be empty: left out below
            bytes.clear();
        }
    }
    if (ended) *listed = paths;
    if (!ended || paths.empty()) return {};
    std::u16string text = u" ";
    for (const auto& path : paths) {
        if (path.empty() || path.find(u'"') != std::u16string::npos) continue;
        size_t backslashes = 0;
        while (backslashes < path.size() && path[path.size() - 1 - backslashes] == u'\\') ++backslashes;
        if (SplitsANarrowReading(path, backslashes)) continue;
        text += u"\"" + path + std::u16string(backslashes, u'\\') + u"\" ";
    }
    if (text.size() == 1 || text.size() > longest) return {};
    return text;
}

// Initialize over a moveable block holding exactly `bytes`.
HRESULT InitializeWithBytes(qvtest::TestExtension& extension, const void* bytes, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    Check(block != nullptr, "no global block");
    if (size != 0) {
        void* data = GlobalLock(block);
        std::memcpy(data, bytes, size);
        GlobalUnlock(block);
    }
    qvtest::FixedMediumDataObject object(qvtest::GlobalMedium(block));  // the receiver releases it
    return extension.Initialize(nullptr, &object, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LONG tasks = QvTestLiveTaskAllocations();
    const LONG globals = QvTestLiveGlobalBlocks();
    const LONG lockedReleases = QvTestLockedGlobalReleases();
    {
        qvtest::TestExtension extension;
        const size_t longest = 32767 - 1 - (extension.Scanner().size() + 3);
        static const std::u16string earlierPath = u"C:\\earlier";
        std::string earlier(sizeof(DROPFILES), '\0');
        DROPFILES header{};
        header.pFiles = sizeof(DROPFILES);
        header.fWide = TRUE;
        std::memcpy(earlier.data(), &header, sizeof(header));
        earlier.append(reinterpret_cast<const char*>(earlierPath.data()), earlierPath.size() * sizeof(char16_t));
        earlier.append(2 * sizeof(char16_t), '\0');  // the path's terminator and the list's
        Check(InitializeWithBytes(extension, earlier.data(), earlier.size()) == S_OK, "the earlier list is refused");
        Check(!extension.Parameters().empty(), "the earlier list left no string");

        std::vector<std::u16string> listed;
        const std::u16string expected = ExpectedString(data, size, longest, &listed);
        const HRESULT hr = InitializeWithBytes(extension, data, size);
        if (expected.empty()) {
            Check(hr == E_INVALIDARG, "a list to refuse was not answered E_INVALIDARG");
            Check(extension.Parameters().empty(), "a refusal left the earlier selection armed");
        } else {
            Check(hr == S_OK, "a readable list was refused");
            Check(extension.Parameters() == expected, "the string differs from the list's paths");
        }

        // The same paths as shell items (one that did not convert as an
        // item without a file-system path): the Explorer command shows
        // exactly where the classic entry is offered.
        std::vector<qvtest::ItemPath> items;
        for (const auto& path : listed) items.push_back(path.empty() ? qvtest::ItemPath() : qvtest::ItemPath(path));
        qvtest::FakeShellItemArray array(items);
        qvtest::TestCommand command;
        EXPCMDSTATE state = ECS_DISABLED;
        Check(command.GetState(&array, TRUE, &state) == S_OK, "GetState failed");
        Check(state == (expected.empty() ? ECS_HIDDEN : ECS_ENABLED), "GetState differs from Initialize");
        // Without leave to be slow, a large selection is deferred, shown
        // until decided; a small one is decided at once.
        const HRESULT quick = command.GetState(&array, FALSE, &state);
        if (items.size() > 16) {
            Check(quick == E_PENDING && state == ECS_ENABLED, "a large selection was not deferred");
        } else {
            Check(quick == S_OK && state == (expected.empty() ? ECS_HIDDEN : ECS_ENABLED),
                  "GetState without leave to be slow differs from Initialize");
        }
        Check(array.OutstandingItems() == 0, "a shell item was kept");
    }
    Check(QvTestLiveTaskAllocations() == tasks, "a task allocation leaked");
    Check(QvTestLiveGlobalBlocks() == globals, "a global block leaked");
    Check(QvTestLockedGlobalReleases() == lockedReleases, "a medium was released still locked");
    return 0;
}
