// Fault injection and handle counting of the registry test control.
#include "registry_fixture.h"

namespace {

using namespace registry_test;
using RegistryFaults = RegistryTest;

TEST_F(RegistryFaults, FailsTheNthCallOfOneFunctionAndChangesNothing) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvFault", key), ERROR_SUCCESS);
    // The count runs over RegSetValueExW calls alone: the set of "first" is the first one, the
    // query between the sets is not counted, and the set of "second" is the one that fails.
    QvTestFailRegistryCall(2, "RegSetValueExW", ERROR_OUTOFMEMORY);
    EXPECT_EQ(Set(key.get(), u"first", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(Query(key.get(), u"first").code, ERROR_SUCCESS) << "other functions do not count";
    EXPECT_EQ(Set(key.get(), u"second", REG_DWORD, Dword(2)), ERROR_OUTOFMEMORY);
    // The faulted call has no effect before it answers, so the value it was asked to store is
    // absent.
    EXPECT_EQ(Query(key.get(), u"second").code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Set(key.get(), u"third", REG_DWORD, Dword(3)), ERROR_SUCCESS) << "one call fails, not the ones after";
}

TEST_F(RegistryFaults, FailsTheNthCallOfAnyFunction) {
    // The counter is a running total, so the test works with the difference from here.
    const ULONG before = QvTestRegistryCalls();
    // With a null name the calls of all functions share one count: the open is 1, the query is 2
    // although it finds nothing, and the create is 3.
    QvTestFailRegistryCall(3, nullptr, ERROR_NOT_ENOUGH_MEMORY);
    Key a, b, c;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software", a), ERROR_SUCCESS);
    EXPECT_EQ(Query(a.get(), u"absent").code, ERROR_FILE_NOT_FOUND);
    DWORD disposition = 0;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvAny", b, KEY_ALL_ACCESS, &disposition), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(b.get(), nullptr) << "a failed create hands out no key";
    EXPECT_EQ(QvTestRegistryCalls() - before, 3u);
    EXPECT_FALSE(Exists(HKEY_CURRENT_USER, u"Software\\QvAny"));
    // The same create works once the fault is spent, so the failed one left nothing in its way.
    EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvAny", c), ERROR_SUCCESS);
}

TEST_F(RegistryFaults, ZeroAndResetCancelAPendingFault) {
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_ACCESS_DENIED);
    // A count of 0 drops the pending fault; otherwise the next RegOpenKeyExW would be refused.
    QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software"));
    QvTestFailRegistryCall(1, "RegOpenKeyExW", ERROR_ACCESS_DENIED);
    QvTestResetRegistry();
    EXPECT_TRUE(Exists(HKEY_CURRENT_USER, u"Software"));
    // Armed before the open, which leaves the count alone because it is another function.
    QvTestFailRegistryCall(1, "RegCloseKey", ERROR_INVALID_HANDLE);
    Key key;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software", key), ERROR_SUCCESS);
    // The raw handle is taken out of its Key because the test makes both closes itself.
    HKEY raw = key.release();
    EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE) << "a faulted close keeps the handle";
    EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
}

TEST_F(RegistryFaults, CountsOpenHandles) {
    const LONG base = QvTestOpenRegistryHandles();
    Key a, b, missing;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvCount", a), ERROR_SUCCESS);
    // A null subkey opens the same key again under a handle of its own, hence two above the base.
    ASSERT_EQ(Open(a.get(), nullptr, b), ERROR_SUCCESS);
    EXPECT_EQ(QvTestOpenRegistryHandles(), base + 2);
    EXPECT_EQ(Open(a.get(), u"missing", missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QvTestOpenRegistryHandles(), base + 2) << "a failed open counts nothing";
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\QvCount"), ERROR_SUCCESS);
    EXPECT_EQ(QvTestOpenRegistryHandles(), base + 2) << "handles to a deleted key stay open";
    b.Close();
    EXPECT_EQ(QvTestOpenRegistryHandles(), base + 1);
    a.Close();
    EXPECT_EQ(QvTestOpenRegistryHandles(), base);
}

}  // namespace
