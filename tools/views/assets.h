// The browser files the pages load, embedded into the server at build time
// (vendor/asset-table.mjs): KaTeX and Mermaid from the pinned npm packages,
// and this tree's own files under assets/. Served under /assets/.
#ifndef LORVAN_VIEWS_ASSETS_H
#define LORVAN_VIEWS_ASSETS_H

#include <string_view>

struct embedded_asset {
    std::string_view name; // its path below /assets/
    std::string_view type; // its Content-Type
    std::string_view body;
};

// The asset of this name, or nullptr.
const embedded_asset *embedded_asset_for(std::string_view name);

#endif
