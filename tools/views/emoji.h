// Emoji shortcodes as GitHub names them (":rocket:"), from the gemoji data
// turned into a sorted table at build time (tools/views/vendor).
#ifndef LORVAN_SERVE_EMOJI_H
#define LORVAN_SERVE_EMOJI_H

#include <string_view>

// The emoji a shortcode's name (without its colons) stands for; "" when the
// name is none of gemoji's.
std::string_view emoji_for(std::string_view name);

#endif
