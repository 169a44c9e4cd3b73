// Who a change is credited to, checked before anything is written: the
// library hands the author to git as given, and git refuses some authors
// only at the commit, after the page was rewritten and staged.
#ifndef LORVAN_TOOLS_AUTHOR_H
#define LORVAN_TOOLS_AUTHOR_H

#include <string>
#include <string_view>

// Why git would refuse (or quietly rewrite) `author` as the library passes
// it on, or "" when it is fine. Accepted: "" (the wiki's default identity),
// a bare name, or "Name <mail>" with one '<' and one '>', the last byte.
// The name must hold something besides blanks and punctuation (git drops
// those from its ends and refuses a name of nothing else), no control
// character may appear anywhere, and the text the library forms from it must
// fit its 255 bytes: a bare name becomes "Name <Name@LORVAN_AUTHOR_MAIL_DOMAIN>".
std::string author_problem(std::string_view author);

#endif
