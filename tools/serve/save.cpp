#include "save.h"

#include "merge.h"
#include "viewcache.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace {

// The page's text now, or nothing when it does not exist.
std::optional<std::string> current_text(lorvan_handle *wiki, const std::string &title)
{
    const char *text = lorvan_get_page(wiki, title.c_str());
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

// The page's text at base, or nothing when it did not exist then (or base
// is empty: an editor opened on an empty wiki).
std::optional<std::string> text_at(lorvan_handle *wiki, const std::string &title, const std::string &base)
{
    if (base.empty())
        return std::nullopt;
    const char *text = lorvan_get_revision(wiki, title.c_str(), base.c_str());
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

const char *optional_text(const std::string &text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

std::string latest_base(server_context &ctx, lorvan_handle *wiki)
{
    if (ctx.views && view_cache_fresh(*ctx.views))
        return view_cache_head(*ctx.views);
    nlohmann::json changes = nlohmann::json::parse(lorvan_get_recent_changes_json(wiki, 1), nullptr, false);
    if (!changes.is_array() || changes.empty() || !changes[0].is_object())
        return {};
    return changes[0].value("hash", "");
}

bool acceptable_base(std::string_view base)
{
    return base.size() <= 64 && base.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           (base.empty() || base.size() >= 7);
}

bool unchanged_since(lorvan_handle *wiki, const std::string &title, const std::string &base)
{
    return text_at(wiki, title, base) == current_text(wiki, title);
}

save_outcome save_with_base(server_context &ctx, lorvan_handle *wiki, const save_request &change)
{
    save_outcome out;
    std::string text = change.text;
    std::string message = change.message;
    // Each of these runs git, so a save without a check runs none.
    std::string now_base = change.has_base ? latest_base(ctx, wiki) : std::string();
    out.result = save_outcome::saved;
    if (change.has_base && change.base != now_base) {
        std::optional<std::string> then = text_at(wiki, change.title, change.base);
        std::optional<std::string> now = current_text(wiki, change.title);
        if (then != now) {
            // Deleted meanwhile: saving would bring it back unasked.
            if (then && !now) {
                out.result = save_outcome::conflict;
                ctx.metrics.conflicts++;
                out.deleted = true;
                out.base = now_base;
                return out;
            }
            if (now && *now == change.text) {
                out.result = save_outcome::unchanged;
                out.base = now_base;
                return out;
            }
            merge_result merge = merge_texts(then.value_or(""), change.text, now.value_or(""));
            if (merge.result == merge_result::failed) {
                out.result = save_outcome::failed;
                out.error = "The changes cannot be merged: " + merge.error;
                return out;
            }
            if (merge.result == merge_result::conflict) {
                out.result = save_outcome::conflict;
                ctx.metrics.conflicts++;
                out.base = now_base;
                out.current = now.value_or("");
                out.marked = std::move(merge.text);
                return out;
            }
            text = merge.text;
            out.result = save_outcome::merged;
            ctx.metrics.merges++;
            message = (message.empty() ? "Update " + change.title : message) + " (merged with " +
                      now_base.substr(0, 7) + ")";
        }
    }
    if (lorvan_save_page(wiki, change.title.c_str(), text.c_str(), optional_text(change.author),
                         optional_text(message)) != 0) {
        out.result = save_outcome::failed;
        out.error = lorvan_last_error();
        return out;
    }
    if (change.report_base)
        out.base = latest_base(ctx, wiki);
    return out;
}
