#include "emoji.h"

#include <algorithm>
#include <iterator>

namespace {

struct emoji_row {
    std::string_view name;
    std::string_view emoji;
};

// Sorted by name.
constexpr emoji_row emoji_table[] = {
#include "emoji_table.inc"
};

} // namespace

std::string_view emoji_for(std::string_view name)
{
    auto found = std::lower_bound(std::begin(emoji_table), std::end(emoji_table), name,
                                  [](const emoji_row &row, std::string_view key) { return row.name < key; });
    return found != std::end(emoji_table) && found->name == name ? found->emoji : std::string_view();
}
