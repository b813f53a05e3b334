// Command-line splitting as Windows programs read their arguments.
#include "platform/shell/launch_args.h"

namespace qvp {

// Splits a parameter text in one left-to-right pass, building each argument character by character
// while a flag tracks whether blanks are inside quotes. Empty or blank text gives no arguments,
// and a quote left open runs to the end of the text.
std::vector<std::u16string> SplitCommandLineArguments(std::u16string_view text) {
    std::vector<std::u16string> arguments;
    size_t i = 0;
    const size_t n = text.size();
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    for (;;) {
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        std::u16string argument;
        bool quoted = false;
        while (i < n && (quoted || !blank(text[i]))) {
            if (text[i] == u'\\') {
                size_t backslashes = 0;
                while (i < n && text[i] == u'\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < n && text[i] == u'"') {
                    // Three backslashes and a quote add one backslash and a literal quote; two add
                    // one backslash and leave the quote to switch quoting.
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument += u'"';
                        ++i;
                    }
                    // An even run leaves the quote to the code below.
                } else {
                    argument.append(backslashes, u'\\');
                }
                continue;
            }
            if (text[i] == u'"') {
                // So "a""b" reads as a"b, one argument.
                if (quoted && i + 1 < n && text[i + 1] == u'"') {
                    argument += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            argument += text[i++];
        }
        // Reached even with no characters collected, so a bare "" yields an empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace qvp
