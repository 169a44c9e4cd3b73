// The title check and the page paths: no accepted title ever yields a path
// outside <root>/pages/, and reading a page path back gives the title again
// (with its backslashes as slashes, less its empty and "." directory
// parts).
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Resolves "." and ".." and repeated slashes, as the file system would.
std::string resolve(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string resolved;
    for (const auto &p : parts)
        resolved += "/" + p;
    return resolved;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string title(reinterpret_cast<const char *>(data), size);
    title = title.c_str();
    if (title.empty() || title_has_refused_component(title.c_str()))
        return 0;
    char relative[REL_PATH_SIZE];
    char absolute[ABS_PATH_SIZE];
    const char *root = "/srv/wiki";
    if (!relative_page_path(relative, title.c_str()) || !absolute_page_path(absolute, root, title.c_str()))
        return 0;
    std::string resolved = resolve(absolute);
    if (resolved.rfind("/srv/wiki/pages/", 0) != 0 || resolved.size() <= strlen("/srv/wiki/pages/"))
        abort();
    if (resolve(std::string("/srv/wiki/") + relative) != resolved)
        abort();
    if (strchr(absolute, '\\') != nullptr || strchr(relative, '\\') != nullptr)
        abort();
    // The title with slashes for backslashes, less its empty and "."
    // directory parts.
    std::string expected;
    size_t start = 0;
    for (size_t end; (end = title.find_first_of("/\\", start)) != std::string::npos; start = end + 1) {
        std::string part = title.substr(start, end - start);
        if (!part.empty() && part != ".")
            expected += part + "/";
    }
    expected += title.substr(start);
    const char *back = page_title(relative, strlen(relative));
    // "/" or "./" names "pages/.wiki", which is no page of its own.
    if (expected.empty() ? back != nullptr : back == nullptr || expected != back)
        abort();
    return 0;
}
