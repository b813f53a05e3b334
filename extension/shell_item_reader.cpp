#include "extension/shell_item_reader.h"

HRESULT CShellItemReader::Count(DWORD* count) {
    if (FAILED(Failure)) {
        return Failure;
    }
    if (!Counted) {
        const HRESULT counted = Items->GetCount(&ItemCount);
        if (FAILED(counted)) {
            Failure = counted;
            return Failure;
        }
        Counted = true;
    }
    *count = ItemCount;
    return S_OK;
}

HRESULT CShellItemReader::Next() {
    Units = nullptr;
    Length = 0;
    Name.reset();
    DWORD count = 0;
    const HRESULT counted = Count(&count);
    if (FAILED(counted)) {
        return counted;
    }
    if (Index == count) {
        return S_FALSE;
    }
    CUniqueInterface<IShellItem> item;
    const HRESULT got = Items->GetItemAt(Index++, item.put());
    if (FAILED(got) || !item) {
        Failure = FAILED(got) ? got : E_UNEXPECTED;
        return Failure;
    }
    const HRESULT named = item.get()->GetDisplayName(SIGDN_FILESYSPATH, Name.put());
    if (named == E_OUTOFMEMORY) {
        Failure = named;
        return Failure;
    }
    if (FAILED(named) || !Name) {
        Name.reset();
        return S_OK;  // no file-system path: left out
    }
    SIZE_T length = 0;
    while (Name.get()[length] != 0) {
        ++length;
    }
    Units = reinterpret_cast<const BYTE*>(Name.get());
    Length = length;
    return S_OK;
}
