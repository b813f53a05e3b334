// CF_HDROP drop lists, DragQueryFileW, storage media and the selection data
// object.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell_test_support.h"

namespace {

using shell_test::ShellTest;
using shell_test::Text;

// An owned global block, freed at scope end.
struct Block {
    HGLOBAL handle = nullptr;
    explicit Block(HGLOBAL h) : handle(h) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        // The null test lets a Block wrap the result of a failed build, so an assertion on the
        // handle can end the test without a stray free.
        if (handle != nullptr) GlobalFree(handle);
    }
};

// The array borrows the c_str() pointers of paths, so it holds just for the call and the builder
// has to copy the text. The caller owns the returned block and either wraps it in a Block or frees
// it.
HGLOBAL BuildDrop(const std::vector<std::u16string>& paths) {
    std::vector<const WCHAR*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    return QvTestBuildDropFiles(list.data(), static_cast<UINT>(list.size()));
}

// The same drop list in a fixed block (handle = address), as some sources
// hand it over.
HGLOBAL BuildFixedDrop(const std::vector<std::u16string>& paths) {
    HGLOBAL moveable = BuildDrop(paths);
    // The whole block is copied as it stands. That works at another address because the header
    // finds its list by the offset pFiles, not by a pointer.
    const SIZE_T size = GlobalSize(moveable);
    // A GMEM_FIXED handle is the memory's address, so the copy below writes to it without a lock.
    // The moveable source has to be locked for its address and stay so until the copy is done.
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, size);
    std::memcpy(fixed, GlobalLock(moveable), size);
    GlobalUnlock(moveable);
    GlobalFree(moveable);
    return fixed;
}

// An ANSI (fWide FALSE) block as older sources put on the clipboard.
HGLOBAL BuildAnsiDrop(const std::string& list) {
    // GHND zeroes the block, which leaves fWide FALSE and the point and fNC at 0. The size adds no
    // room for terminators, so the list must bring its own, including the empty string that ends
    // it.
    HGLOBAL block = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size());
    auto* header = static_cast<DROPFILES*>(GlobalLock(block));
    header->pFiles = sizeof(DROPFILES);
    std::memcpy(reinterpret_cast<BYTE*>(header) + sizeof(DROPFILES), list.data(), list.size());
    GlobalUnlock(block);
    return block;
}

using DropTest = ShellTest;

TEST_F(DropTest, BuildDropFilesLaysOutTheShellsBlock) {
    Block block(BuildDrop({u"C:\\a", u"Z:\\tmp\\b\u00E9 c"}));
    ASSERT_NE(block.handle, nullptr);
    // The terminators are added as counted strings because a literal with embedded zeros would
    // stop at the first one. The list is 4 + 1 + 11 + 2 = 18 characters, the last zero ending the
    // list and the one before it the second path.
    const std::u16string list = u"C:\\a" + std::u16string(1, 0) + u"Z:\\tmp\\b\u00E9 c" + std::u16string(2, 0);
    EXPECT_EQ(GlobalSize(block.handle), sizeof(DROPFILES) + list.size() * sizeof(WCHAR));
    EXPECT_EQ(GlobalFlags(block.handle) & GMEM_LOCKCOUNT, 0u) << "handed over unlocked";

    const auto* header = static_cast<const DROPFILES*>(GlobalLock(block.handle));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->pFiles, sizeof(DROPFILES));
    EXPECT_EQ(header->pt.x, 0);
    EXPECT_EQ(header->pt.y, 0);
    EXPECT_EQ(header->fNC, FALSE);
    EXPECT_EQ(header->fWide, TRUE);
    // pFiles counts bytes from the start of the header, so it is added to a BYTE pointer before
    // the cast to characters.
    const auto* paths = reinterpret_cast<const char16_t*>(reinterpret_cast<const BYTE*>(header) + header->pFiles);
    EXPECT_EQ(std::u16string(paths, list.size()), list);
    GlobalUnlock(block.handle);

    // An empty selection still yields a block that can be queried, and its count is 0.
    Block empty(BuildDrop({}));
    EXPECT_EQ(DragQueryFileW(static_cast<HDROP>(empty.handle), 0xFFFFFFFF, nullptr, 0), 0u);
}

// Every documented answer, through the block's handle and its locked address.
TEST_F(DropTest, DragQueryFileAnswersAsDocumented) {
    // The paths are 6, 18 and 4 characters long. The different lengths show from the answer alone
    // which path was found.
    Block block(BuildDrop({u"C:\\one", u"D:\\second\\path.txt", u"Z:\\x"}));
    struct Case {
        UINT index;
        bool nullBuffer;
        UINT cch;
        UINT answer;
        // An empty string is not the same as nullptr here: with cch 1 the terminator is written to
        // buffer[0] and the answer is 0, while with cch 0 not even that is written.
        const char16_t* written;  // nullptr: the buffer stays untouched
    } cases[] = {
        {0xFFFFFFFF, true, 0, 3, nullptr},
        {0xFFFFFFFF, false, 64, 3, nullptr},  // a count query writes nothing
        {2, false, 64, 4, u"Z:\\x"},          // out of order first
        {0, true, 0, 6, nullptr},             // length without the terminator
        {1, false, 64, 18, u"D:\\second\\path.txt"},
        {1, false, 19, 18, u"D:\\second\\path.txt"},
        {1, false, 18, 17, u"D:\\second\\path.tx"},  // cut to cch - 1
        {1, false, 5, 4, u"D:\\s"},
        {1, false, 1, 0, u""},
        {1, false, 0, 0, nullptr},
        {0, false, 64, 6, u"C:\\one"},
        {3, false, 64, 0, nullptr},  // past the end
        {3, true, 0, 0, nullptr},
        {1000, false, 64, 0, nullptr},
    };
    // The lock is held over both passes so that the address stays valid. The same cases then run
    // with the handle and with the address, which must give equal answers.
    void* address = GlobalLock(block.handle);
    for (HDROP drop : {static_cast<HDROP>(block.handle), static_cast<HDROP>(address)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("index " + std::to_string(c.index) + " cch " + std::to_string(c.cch) +
                         (drop == address ? " by address" : " by handle"));
            char16_t buffer[64];
            // The filler makes a write visible: an untouched buffer still starts with it, and it
            // must also follow directly after the terminator of a written path.
            std::fill(std::begin(buffer), std::end(buffer), u'#');
            // A marker no call here should replace: the last error has to survive successes, cut
            // copies and indexes past the end alike.
            SetLastError(1234);
            EXPECT_EQ(DragQueryFileW(drop, c.index, c.nullBuffer ? nullptr : buffer, c.cch), c.answer);
            EXPECT_EQ(GetLastError(), 1234u);
            if (c.nullBuffer) continue;
            if (c.written == nullptr) {
                EXPECT_EQ(buffer[0], u'#');
            } else {
                const size_t n = std::char_traits<char16_t>::length(c.written);
                EXPECT_EQ(std::u16string(buffer, n), c.written);
                EXPECT_EQ(buffer[n], 0);
                EXPECT_EQ(buffer[n + 1], u'#') << "nothing past the terminator";
            }
        }
    }
    GlobalUnlock(block.handle);
    EXPECT_EQ(DragQueryFileW(nullptr, 0xFFFFFFFF, nullptr, 0), 0u);
}

TEST_F(DropTest, AnsiListIsReadInCodePage1252) {
    // The length is given because the list contains zeros: 7 + 1 for the first path, 8 + 1 for the
    // second and 1 to end the list make 18. Byte 0x80 tells the code page from Latin-1, as it is
    // the euro sign in 1252 but a control character there.
    Block block(BuildAnsiDrop(std::string("C:\\caf\xE9\0D:\\\x80.txt\0\0", 18)));
    const auto drop = static_cast<HDROP>(block.handle);
    EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 2u);
    WCHAR buffer[16];
    EXPECT_EQ(DragQueryFileW(drop, 0, buffer, 16), 7u);
    EXPECT_EQ(Text(buffer), u"C:\\caf\u00E9");
    EXPECT_EQ(DragQueryFileW(drop, 1, nullptr, 0), 8u);
    // Room for 5 leaves 4 characters and the terminator, counted in converted characters, so the
    // cut falls just after the euro sign.
    EXPECT_EQ(DragQueryFileW(drop, 1, buffer, 5), 4u);
    EXPECT_EQ(Text(buffer), u"D:\\\u20AC");
}

// A block freed and replaced by another of the same size (at the same
// address, as the allocator hands it out again) is read afresh, even when
// the new one is first asked for a later path.
TEST_F(DropTest, ReplacedBlockIsNotReadWithAnEarlierPosition) {
    // Both lists come to 25 characters with their path terminators, so the blocks are equally
    // large, but path 3 starts at character 15 in the first and at 17 in the second. A position
    // kept from the first block would read "y" as path 3, and going on from there would give "C:"
    // as path 4 instead of "C:\z".
    const std::vector<std::u16string> first = {u"C:\\a", u"C:\\b", u"C:\\c", u"C:\\d", u"C:\\e"};
    const std::vector<std::u16string> second = {u"C:\\lon", u"C:\\x", u"C:\\y", u"C:", u"C:\\z"};
    WCHAR buffer[32];
    for (UINT index : {3u, 4u}) {
        SCOPED_TRACE(index);
        {
            // The inner scope frees this block before the next one is built, which is what lets
            // the allocator hand the address out again.
            Block block(BuildFixedDrop(first));
            // Asking in order up to path 3 leaves that as the latest position, so index 3 tests a
            // repeat of it and index 4 a step onwards from it.
            for (UINT i = 0; i < 4; ++i) DragQueryFileW(static_cast<HDROP>(block.handle), i, buffer, 32);
        }
        Block block(BuildFixedDrop(second));
        EXPECT_EQ(DragQueryFileW(static_cast<HDROP>(block.handle), index, buffer, 32), second[index].size());
        EXPECT_EQ(Text(buffer), second[index]);
    }
}

// ---- Storage media -------------------------------------------------------------

class CountingUnknown final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts with the one reference that a medium hands over. Release only counts and never
    // deletes, so instances can live on the stack and be read after they reach 0.
    ULONG refs = 1;
};

TEST_F(DropTest, ReleaseStgMediumFreesTheBlockOrReleasesItsOwner) {
    // The counters cover the whole process, so the checks compare with the value at the start
    // instead of with fixed numbers.
    const LONG globals = QvTestLiveGlobalBlocks();
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GHND, 16);
    ASSERT_EQ(QvTestLiveGlobalBlocks(), globals + 1);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(QvTestLiveGlobalBlocks(), globals) << "a medium without owner is freed";

    CountingUnknown owner;
    medium.hGlobal = GlobalAlloc(GHND, 16);
    medium.pUnkForRelease = &owner;
    ReleaseStgMedium(&medium);
    EXPECT_EQ(owner.refs, 0u) << "the owner is released once";
    EXPECT_EQ(QvTestLiveGlobalBlocks(), globals + 1) << "the owner frees its block";
    // CountingUnknown frees nothing when it is released, so the test has to free the block in the
    // owner's place. The handle is still in the medium because the release leaves that field
    // alone.
    GlobalFree(medium.hGlobal);

    const LONG gdi = QvTestLiveGdiObjects();
    STGMEDIUM bitmap{};
    bitmap.tymed = TYMED_GDI;
    bitmap.hBitmap = CreateBitmap(2, 2, 1, 32, nullptr);
    ReleaseStgMedium(&bitmap);
    EXPECT_EQ(QvTestLiveGdiObjects(), gdi);

    // The receiver's reference to an interface medium goes either way.
    CountingUnknown stream, streamOwner;
    STGMEDIUM interfaceMedium{};
    interfaceMedium.tymed = TYMED_ISTREAM;
    // The object is no stream. The cast holds only because releasing the medium calls nothing
    // beyond the IUnknown methods, which come first in the IStream table too.
    interfaceMedium.pstm = reinterpret_cast<IStream*>(static_cast<IUnknown*>(&stream));
    interfaceMedium.pUnkForRelease = &streamOwner;
    ReleaseStgMedium(&interfaceMedium);
    EXPECT_EQ(stream.refs, 0u);
    EXPECT_EQ(streamOwner.refs, 0u);
    // A null medium has to be accepted without a crash.
    ReleaseStgMedium(nullptr);
}

// As on Windows a locked block is freed all the same; such releases are
// counted, whoever owns the block, so a receiver that never unlocks, or
// unlocks only afterwards, is seen.
TEST_F(DropTest, ReleaseStgMediumFreesALockedBlockAndCountsIt) {
    const LONG globals = QvTestLiveGlobalBlocks();
    const LONG locked = QvTestLockedGlobalReleases();
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = GlobalAlloc(GHND, 16);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(QvTestLockedGlobalReleases(), locked) << "an unlocked block is not counted";

    // Only the handle is set anew: the test relies on the earlier release having left tymed at
    // TYMED_HGLOBAL and the owner null.
    medium.hGlobal = GlobalAlloc(GHND, 16);
    ASSERT_NE(GlobalLock(medium.hGlobal), nullptr);
    SetLastError(1234);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(QvTestLiveGlobalBlocks(), globals) << "the locked block is gone";
    EXPECT_EQ(QvTestLockedGlobalReleases(), locked + 1);
    EXPECT_EQ(GetLastError(), 1234u);
    // FALSE alone would not prove it, since GlobalUnlock also returns FALSE when it drops the last
    // lock. The error code checked next makes the difference.
    EXPECT_EQ(GlobalUnlock(medium.hGlobal), FALSE) << "a later unlock finds a dead handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    CountingUnknown owner;
    HGLOBAL kept = GlobalAlloc(GHND, 16);
    medium.hGlobal = kept;
    medium.pUnkForRelease = &owner;
    ASSERT_NE(GlobalLock(kept), nullptr);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(QvTestLockedGlobalReleases(), locked + 2) << "counted when its owner frees it too";
    // With an owner set the block outlives the release, still locked, so the test unlocks and
    // frees it itself.
    GlobalUnlock(kept);
    GlobalFree(kept);
}

// ---- The selection data object ----------------------------------------------------

struct DataObjectDeleter {
    // COM objects are given back through Release. The pointer therefore stands for one reference,
    // and the object may live on while others hold more.
    void operator()(IDataObject* object) const { object->Release(); }
};
using DataObjectPtr = std::unique_ptr<IDataObject, DataObjectDeleter>;

DataObjectPtr MakeSelection(const std::vector<std::u16string>& paths) {
    std::vector<const WCHAR*> list;
    for (const auto& p : paths) list.push_back(p.c_str());
    IDataObject* object = nullptr;
    // A function that returns a value cannot use ASSERT_EQ, so a failure is only recorded here.
    // The object then stays null, and unique_ptr does not call its deleter for null.
    EXPECT_EQ(QvTestCreateDropDataObject(list.data(), static_cast<UINT>(list.size()), &object), S_OK);
    return DataObjectPtr(object);
}

FORMATETC DropFormat() {
    // The one request the data object is meant to serve: no target device, and index -1 for the
    // whole content. The refused cases below each differ from it in a single field, so the error
    // code shows which field was checked.
    return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

TEST_F(DropTest, DataObjectServesOnlyTheDropListInGlobalMemory) {
    DataObjectPtr selection = MakeSelection({u"C:\\a"});
    struct Case {
        const char* label;
        FORMATETC format;
        HRESULT expected;
    } cases[] = {
        {"the shell's request", DropFormat(), S_OK},
        {"any medium that includes global memory", {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | 4}, S_OK},
        {"another format", {CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
        {"another aspect", {CF_HDROP, nullptr, DVASPECT_ICON, -1, TYMED_HGLOBAL}, DV_E_DVASPECT},
        {"an index", {CF_HDROP, nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL}, DV_E_LINDEX},
        {"a stream", {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_TYMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FORMATETC format = c.format;
        EXPECT_EQ(selection->QueryGetData(&format), c.expected);
        STGMEDIUM medium{};
        // Stops the test on a mismatch, so that the release below never gets a medium whose state
        // is unknown.
        ASSERT_EQ(selection->GetData(&format, &medium), c.expected);
        if (SUCCEEDED(c.expected)) ReleaseStgMedium(&medium);
    }
    // Refused GetData calls count as well, while the QueryGetData calls made in the same loop do
    // not.
    EXPECT_EQ(QvTestDropDataGetDataCalls(selection.get()), std::size(cases));
    EXPECT_EQ(QvTestDropDataOutstandingMedia(selection.get()), 0);
}

// Each medium is a fresh copy of the drop list that its receiver frees, or
// that the data object frees when the receiver releases pUnkForRelease.
TEST_F(DropTest, DataObjectMediaAreReleasedEitherWay) {
    const std::vector<std::u16string> paths = {u"C:\\Users\\user\\a b.txt", u"D:\\"};
    DataObjectPtr selection = MakeSelection(paths);
    for (BOOL throughUnknown : {FALSE, TRUE}) {
        SCOPED_TRACE(throughUnknown ? "released through pUnkForRelease" : "freed by the receiver");
        // The switch is made on the same object for both passes, so the second one also depends on
        // the first having returned every medium.
        QvTestSetDropDataReleaseThroughUnknown(selection.get(), throughUnknown);
        FORMATETC format = DropFormat();
        STGMEDIUM first{}, second{};
        ASSERT_EQ(selection->GetData(&format, &first), S_OK);
        ASSERT_EQ(selection->GetData(&format, &second), S_OK);
        EXPECT_EQ(first.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
        EXPECT_NE(first.hGlobal, second.hGlobal) << "every medium is a copy of its own";
        EXPECT_EQ(first.pUnkForRelease != nullptr, throughUnknown != FALSE);
        EXPECT_EQ(QvTestDropDataOutstandingMedia(selection.get()), 2);
        // One reference is the selection pointer's own. Released through pUnkForRelease, each of
        // the two media holds another, which makes 3; media that the receiver frees hold none.
        EXPECT_EQ(QvTestDropDataRefCount(selection.get()), throughUnknown ? 3u : 1u);

        const auto drop = static_cast<HDROP>(first.hGlobal);
        ASSERT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 2u);
        for (UINT i = 0; i < 2; ++i) {
            WCHAR buffer[MAX_PATH];
            EXPECT_EQ(DragQueryFileW(drop, i, buffer, MAX_PATH), paths[i].size());
            EXPECT_EQ(Text(buffer), paths[i]);
        }
        ReleaseStgMedium(&first);
        ReleaseStgMedium(&second);
        EXPECT_EQ(QvTestDropDataOutstandingMedia(selection.get()), 0);
        EXPECT_EQ(QvTestDropDataRefCount(selection.get()), 1u);
    }
}

TEST_F(DropTest, DataObjectFailsOnDemandAndCountsItsLife) {
    const LONG live = QvTestLiveDropDataObjects();
    DataObjectPtr selection = MakeSelection({u"C:\\a"});
    EXPECT_EQ(QvTestLiveDropDataObjects(), live + 1);
    QvTestSetDropDataGetDataResult(selection.get(), E_OUTOFMEMORY);
    FORMATETC format = DropFormat();
    STGMEDIUM medium{};
    EXPECT_EQ(selection->GetData(&format, &medium), E_OUTOFMEMORY);
    // The medium was zeroed before the call, and a failed call must not leave a handle in it that
    // a receiver might free.
    EXPECT_EQ(medium.hGlobal, nullptr);
    // Setting S_OK ends the forced failure, and the same object serves its list again.
    QvTestSetDropDataGetDataResult(selection.get(), S_OK);
    ASSERT_EQ(selection->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);

    IDataObject* raw = nullptr;
    // The missing result pointer is what is refused here. A null list with a count of 0 is valid,
    // as the next call shows, and gives a drop list without paths.
    EXPECT_EQ(QvTestCreateDropDataObject(nullptr, 0, nullptr), E_POINTER);
    ASSERT_EQ(QvTestCreateDropDataObject(nullptr, 0, &raw), S_OK);
    ASSERT_EQ(raw->GetData(&format, &medium), S_OK);
    EXPECT_EQ(DragQueryFileW(static_cast<HDROP>(medium.hGlobal), 0xFFFFFFFF, nullptr, 0), 0u);
    ReleaseStgMedium(&medium);
    // The count reaches 0 at this release, so the medium released just before has left no
    // reference behind.
    EXPECT_EQ(raw->Release(), 0u);
    // Released by hand because the pointer would otherwise let go only at the end of the test,
    // after the live count has been compared.
    selection.reset();
    EXPECT_EQ(QvTestLiveDropDataObjects(), live);
}

}  // namespace
