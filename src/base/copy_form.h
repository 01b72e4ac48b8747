// copy_form: the one form in which a text and its copies are compared, whatever way a program wrote
// the copy. Every written form reduces to it:
//  - escapes decoded: JSON and C-like (\n, \", \uXXXX with surrogate pairs, \xNN), however many
//    times escaped (a run of backslashes counts as one), then HTML character references (&lt;,
//    &#39;, &#x4e2d;, &amp;lt;);
//  - case folded (simple Unicode case mapping, lower of upper); an invalid byte reads as U+FFFD;
//  - layout dropped: white space of every kind, line breaks, table bars ("|", "│"), zero-width
//    characters, and the line numbers a listing puts at the start of a line (`cat -n`'s "  12<TAB>",
//    "12:", "12 |", "12→").
// A backslash never stays in the form. Pure and thread-safe; linear in the text's length.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

std::string copy_form(std::string_view text);

}  // namespace zuvo
