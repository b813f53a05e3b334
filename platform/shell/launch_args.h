// Splitting a parameter text into arguments (inside the platform library only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvp {

// The arguments a Windows program reads from this text behind its program
// name, by the C runtime's rules: arguments are separated by spaces and
// tabs outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part; 2n + 1
// backslashes before a quote give n backslashes and a literal quote;
// backslashes not before a quote are literal; inside a quoted part, two
// quotes give one literal quote and the part goes on.
std::vector<std::u16string> SplitCommandLineArguments(std::u16string_view text);

}  // namespace qvp
