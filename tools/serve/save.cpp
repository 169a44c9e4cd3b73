#include "save.h"

#include "errors.h"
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
    // With exceptions turned off, bad JSON yields a discarded value, which the array test below
    // turns into "".
    nlohmann::json changes = nlohmann::json::parse(lorvan_get_recent_changes_json(wiki, 1), nullptr, false);
    if (!changes.is_array() || changes.empty() || !changes[0].is_object())
        return {};
    return changes[0].value("hash", "");
}

bool acceptable_base(std::string_view base)
{
    // Lowercase hex only, 7 to 64 digits: "3f9c2ab" passes, "3f9c2a" and "3F9C2AB" do not.
    return base.size() <= 64 && base.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
           (base.empty() || base.size() >= 7);
}

bool unchanged_since(lorvan_handle *wiki, const std::string &title, const std::string &base)
{
    return text_at(wiki, title, base) == current_text(wiki, title);
}

namespace {

// Saves text over `now`, the page's text the merge read: the library
// compares the two under the wiki's lock, so a change another process made
// since is never overwritten. False, with nothing written, when the page
// changed meanwhile.
bool save_over(lorvan_handle *wiki, const save_request &change, const std::string &text,
               const std::optional<std::string> &now, const std::string &message, save_outcome *out)
{
    if (lorvan_save_page_if(wiki, change.title.c_str(), text.c_str(), now ? now->c_str() : nullptr,
                            optional_text(change.author), optional_text(message)) == 0)
        return true;
    if (last_error_kind() == error_kind::page_changed)
        return false;
    out->result = save_outcome::failed;
    out->error = lorvan_last_error();
    return true;
}

// Another process's saves can keep moving the page on; a few rounds of
// merging again are enough for people, and then the editor is shown both.
constexpr int merge_rounds = 8;

} // namespace

save_outcome save_with_base(server_context &ctx, lorvan_handle *wiki, const save_request &change)
{
    save_outcome out;
    if (!change.has_base) {
        if (lorvan_save_page(wiki, change.title.c_str(), change.text.c_str(), optional_text(change.author),
                             optional_text(change.message)) != 0) {
            out.error = lorvan_last_error();
            return out;
        }
        out.result = save_outcome::saved;
        if (change.report_base)
            out.base = latest_base(ctx, wiki);
        return out;
    }
    // The page as the editor saw it; what it holds now is read again in
    // every round, since another process may have saved it in between.
    std::optional<std::string> then = text_at(wiki, change.title, change.base);
    for (int round = 0; round < merge_rounds; round++) {
        std::string now_base = latest_base(ctx, wiki);
        std::optional<std::string> now = current_text(wiki, change.title);
        out = save_outcome{};
        if (then == now) {
            out.result = save_outcome::saved;
            if (!save_over(wiki, change, change.text, now, change.message, &out))
                continue;
        } else if (then && !now) {
            // Deleted meanwhile: saving would bring it back unasked.
            out.result = save_outcome::conflict;
            ctx.metrics.conflicts++;
            out.deleted = true;
            out.base = now_base;
            return out;
        } else if (now && *now == change.text) {
            // Saved all the same: a text that a failed commit left in the
            // working tree is committed now, as the library's saves do.
            out.result = save_outcome::unchanged;
            if (!save_over(wiki, change, change.text, now, change.message, &out))
                continue;
            if (out.result != save_outcome::failed) {
                out.base = latest_base(ctx, wiki);
                if (out.base != now_base)
                    out.result = save_outcome::saved;
            }
            return out;
        } else {
            merge_result merge = merge_texts(then.value_or(""), change.text, now.value_or(""));
            if (merge.result == merge_result::failed) {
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
            out.result = save_outcome::merged;
            std::string message = (change.message.empty() ? "Update " + change.title : change.message) +
                                  " (merged with " + now_base.substr(0, 7) + ")";
            if (!save_over(wiki, change, merge.text, now, message, &out))
                continue;
            ctx.metrics.merges++;
        }
        if (out.result != save_outcome::failed && change.report_base)
            out.base = latest_base(ctx, wiki);
        return out;
    }
    // Still moving after every round: refused, with the text it holds now.
    std::optional<std::string> now = current_text(wiki, change.title);
    out = save_outcome{};
    out.result = save_outcome::conflict;
    out.base = latest_base(ctx, wiki);
    out.current = now.value_or("");
    out.deleted = then && !now;
    return out;
}
