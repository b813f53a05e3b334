#include "extension/drop_list.h"

#include <cstring>

SIZE_T FindDropUnit(const BYTE* units, SIZE_T count, WCHAR unit) {
    // Four units a word: a unit equal to `unit` becomes 0 under the XOR, and
    // the borrow test finds whether any of the four is 0.
    static_assert(sizeof(WCHAR) == 2, "four units to a 64-bit word");
    constexpr ULONGLONG Ones = 0x0001000100010001ULL;
    constexpr ULONGLONG Highs = 0x8000800080008000ULL;
    const ULONGLONG pattern = Ones * unit;
    auto holds = [pattern](const BYTE* at) {
        ULONGLONG word;
        std::memcpy(&word, at, sizeof(word));
        const ULONGLONG marked = word ^ pattern;
        return ((marked - Ones) & ~marked & Highs) != 0;
    };
    SIZE_T i = 0;
    // Eight units a step, so the two loads of a step run side by side.
    for (; count - i >= 8; i += 8) {
        const BYTE* at = units + i * sizeof(WCHAR);
        if (holds(at) || holds(at + 8)) {
            break;
        }
    }
    for (; count - i >= 4; i += 4) {
        if (holds(units + i * sizeof(WCHAR))) {
            break;
        }
    }
    for (; i < count; ++i) {
        if (DropUnitAt(units, i) == unit) {
            return i;
        }
    }
    return count;
}

CDropList::CDropList(const void* block, SIZE_T size) {
    DROPFILES header;
    // pFiles below the header's size would read the header as paths.
    if (block == nullptr || size < sizeof(header)) {
        Failure = E_INVALIDARG;
        return;
    }
    std::memcpy(&header, block, sizeof(header));
    if (header.pFiles < sizeof(header) || header.pFiles > size) {
        Failure = E_INVALIDARG;
        return;
    }
    Position = static_cast<const BYTE*>(block) + header.pFiles;
    Left = size - header.pFiles;
    Wide = header.fWide != FALSE;
}

HRESULT CDropList::Next() {
    if (FAILED(Failure)) {
        return Failure;
    }
    Units = nullptr;
    Length = 0;
    if (Wide) {
        const SIZE_T units = Left / sizeof(WCHAR);
        const SIZE_T length = FindDropUnit(Position, units, 0);
        if (length == units) {
            Failure = E_INVALIDARG;  // the terminator lies past the block
            return Failure;
        }
        if (length == 0) {
            return S_FALSE;
        }
        Units = Position;
        Length = length;
        Position += (length + 1) * sizeof(WCHAR);
        Left -= (length + 1) * sizeof(WCHAR);
        return S_OK;
    }
    const void* end = std::memchr(Position, 0, Left);
    if (end == nullptr) {
        Failure = E_INVALIDARG;
        return Failure;
    }
    const SIZE_T length = static_cast<SIZE_T>(static_cast<const BYTE*>(end) - Position);
    if (length == 0) {
        return S_FALSE;
    }
    const BYTE* bytes = Position;
    Position += length + 1;
    Left -= length + 1;
    const HRESULT converted = Convert(bytes, length);
    if (FAILED(converted)) {
        Failure = converted;
    }
    return converted;
}

// As DragQueryFileW converts an ANSI list: CP_ACP, no flags. A path that
// does not convert reads as empty, as DragQueryFileW then answers 0.
HRESULT CDropList::Convert(const BYTE* bytes, SIZE_T count) {
    if (count > 0x7FFFFFFF) {
        return S_OK;  // no conversion takes it; Length stays 0
    }
    const auto* text = reinterpret_cast<const CHAR*>(bytes);
    const int length = static_cast<int>(count);
    const int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (needed <= 0) {
        return S_OK;
    }
    WCHAR* target = ShortText;
    if (static_cast<SIZE_T>(needed) > MAX_PATH) {
        if (static_cast<SIZE_T>(needed) > LongCapacity) {
            // Twice the last size at least, so a run of ever longer paths
            // does not allocate for each.
            const SIZE_T wanted = static_cast<SIZE_T>(needed);
            const SIZE_T capacity = wanted > 2 * LongCapacity ? wanted : 2 * LongCapacity;
            LongText.reset(static_cast<WCHAR*>(CoTaskMemAlloc(capacity * sizeof(WCHAR))));
            LongCapacity = LongText ? capacity : 0;
            if (!LongText) {
                return E_OUTOFMEMORY;
            }
        }
        target = LongText.get();
    }
    const int written = MultiByteToWideChar(CP_ACP, 0, text, length, target, needed);
    if (written <= 0) {
        return S_OK;
    }
    Units = reinterpret_cast<const BYTE*>(target);
    Length = static_cast<SIZE_T>(written);
    return S_OK;
}
