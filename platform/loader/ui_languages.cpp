// UI language settings: the thread's preferred UI languages
// (SetThreadPreferredUILanguages), and the process's, the user's and the
// system's, which the stand-in takes from test control and, for the user's,
// from QUVARO_UI_LANGUAGE. Locale names become language identifiers through
// ICU's table of Windows identifiers.
#include "platform/loader/ui_languages.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/internal/strings.h"
#include "platform/internal/thread_state.h"
#include "platform/test_control.h"

namespace {

constexpr LANGID kEnglishUs = 0x0409;
constexpr size_t kLongestLocaleName = 85;  // LOCALE_NAME_MAX_LENGTH, its terminator included

QV_THREAD_STATE(std::vector<LANGID>, ThreadPreferredLanguages)

// The identifier of a locale name ("de-DE", "de", "zh-Hant"), or 0 when the
// stand-in knows none. ICU maps a region it does not know to the plain
// language ("de-XX" to 0x0007); Windows knows no such locale, so neither
// does the stand-in.
LANGID LanguageFromName(std::u16string_view name) {
    if (name.empty() || name.size() >= kLongestLocaleName) return 0;
    std::string tag;
    for (char16_t c : name) {
        if (c >= 0x80) return 0;
        tag += static_cast<char>(c);
    }
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    uloc_forLanguageTag(tag.c_str(), locale, sizeof locale, &parsed, &status);
    if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) return 0;
    const LANGID language = static_cast<LANGID>(uloc_getLCID(locale) & 0xFFFF);
    if (language == 0) return 0;
    char country[ULOC_COUNTRY_CAPACITY] = {};
    status = U_ZERO_ERROR;
    uloc_getCountry(locale, country, sizeof country, &status);
    if (U_FAILURE(status) || (country[0] != 0 && SUBLANGID(language) == SUBLANG_NEUTRAL)) return 0;
    return language;
}

// The identifier of four hexadecimal digits ("0407"), or 0 when that is
// not the form or ICU names no locale for it.
LANGID LanguageFromId(std::u16string_view text) {
    if (text.size() != 4) return 0;
    unsigned value = 0;
    for (char16_t c : text) {
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0) return 0;
        value = value * 16 + unsigned(digit);
    }
    char locale[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLocaleForLCID(value, locale, sizeof locale, &status);
    if (value == 0 || U_FAILURE(status) || length == 0 || std::string_view(locale) == "root") return 0;
    return static_cast<LANGID>(value);
}

// The user's UI language as QUVARO_UI_LANGUAGE names it; en-US without it.
// A name the stand-in does not know is said on stderr once, and en-US
// stands.
LANGID UserLanguageFromEnvironment() {
    const char* named = std::getenv("QUVARO_UI_LANGUAGE");
    if (named == nullptr || *named == 0) return kEnglishUs;
    const LANGID language = LanguageFromName(qvp::FromUtf8(named));
    if (language != 0) return language;
    static std::once_flag said;
    std::call_once(said, [named] {
        std::fprintf(stderr, "QUVARO_UI_LANGUAGE=%s names no language the Win32 stand-in knows; the user's UI "
                             "language is en-US\n", named);
    });
    return kEnglishUs;
}

struct Settings {
    std::mutex lock;
    std::vector<LANGID> process;
    LANGID user = UserLanguageFromEnvironment();
    LANGID system = kEnglishUs;
};

Settings& Languages() {
    static Settings* settings = new Settings;  // module destructors may load strings at exit
    return *settings;
}

// A double-NUL-terminated list in one of the two forms; false at the first
// entry that is not a language the stand-in knows.
bool ReadLanguageList(PCZZWSTR list, bool byName, std::vector<LANGID>& languages) {
    languages.clear();
    for (const WCHAR* entry = list; entry != nullptr && *entry != 0; entry += qvp::Utf16Length(entry) + 1) {
        const std::u16string_view text(entry, qvp::Utf16Length(entry));
        const LANGID language = byName ? LanguageFromName(text) : LanguageFromId(text);
        if (language == 0) return false;
        languages.push_back(language);
    }
    return true;
}

}  // namespace

namespace qvp {

std::vector<LANGID> ResourceLanguageSearch() {
    std::vector<LANGID> order;
    auto add = [&order](LANGID language) {
        for (LANGID tried : {language, static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL))})
            if (tried != 0 && std::find(order.begin(), order.end(), tried) == order.end()) order.push_back(tried);
    };
    for (LANGID language : ThreadPreferredLanguages()) add(language);
    Settings& settings = Languages();
    std::lock_guard<std::mutex> hold(settings.lock);
    for (LANGID language : settings.process) add(language);
    add(settings.user);
    add(settings.system);
    return order;
}

void ResetUILanguages() {
    ThreadPreferredLanguages().clear();
    const LANGID user = UserLanguageFromEnvironment();
    Settings& settings = Languages();
    std::lock_guard<std::mutex> hold(settings.lock);
    settings.process.clear();
    settings.user = user;
    settings.system = kEnglishUs;
}

}  // namespace qvp

WINBASEAPI BOOL WINAPI SetThreadPreferredUILanguages(DWORD dwFlags, PCZZWSTR pwszLanguagesBuffer,
                                                     PULONG pulNumLanguages) {
    constexpr DWORD kFormats = MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME;
    constexpr DWORD kKnown = kFormats | MUI_RESET_FILTERS | MUI_CONSOLE_FILTER | MUI_COMPLEX_SCRIPT_FILTER;
    const bool clearing = pwszLanguagesBuffer == nullptr || pwszLanguagesBuffer[0] == 0;
    const DWORD format = dwFlags & kFormats;
    if ((dwFlags & ~kKnown) != 0 || format == kFormats || (!clearing && format == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<LANGID> languages;
    if (!clearing && !ReadLanguageList(pwszLanguagesBuffer, format == MUI_LANGUAGE_NAME, languages)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pulNumLanguages != nullptr) *pulNumLanguages = static_cast<ULONG>(languages.size());
    ThreadPreferredLanguages() = std::move(languages);
    return TRUE;
}

QV_PLATFORM_EXPORT BOOL QvTestSetUILanguage(QvTestUILanguageScope scope, LPCWSTR name) {
    LANGID language = 0;
    if (name != nullptr && *name != 0) {
        language = LanguageFromName(std::u16string_view(name, qvp::Utf16Length(name)));
        if (language == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    const LANGID user = language != 0 ? language : UserLanguageFromEnvironment();
    Settings& settings = Languages();
    std::lock_guard<std::mutex> hold(settings.lock);
    switch (scope) {
        case QvTestProcessUILanguages:
            settings.process.clear();
            if (language != 0) settings.process.push_back(language);
            return TRUE;
        case QvTestUserUILanguage:
            settings.user = user;
            return TRUE;
        case QvTestSystemUILanguage:
            settings.system = language != 0 ? language : kEnglishUs;
            return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
