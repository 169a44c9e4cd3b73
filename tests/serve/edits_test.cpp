// New pages, previews, clashes, deleted pages and their restore, and the
// refusals around them, over HTTP against a real server. Every check of
// what changed asks git itself.
#include "server_fixture.h"

#include <regex>
#include <sstream>

namespace {

using fixture::git;

using server_fixture::has;

// The two spellings look the same on screen but differ in bytes: C3 A9 against 65 CC 81. Git paths
// and string compares see two different titles, which is what the NFC checks rely on.
const std::string cafe_nfc = "Caf\xC3\xA9";   // é as one code point
const std::string cafe_nfd = "Cafe\xCC\x81";  // e and a combining acute

// The hex the server keeps the remembered author in.
std::string cookie_hex(const std::string &text)
{
    // Each byte becomes two lower-case hex digits, high half first, so "Ola" gives 4f6c61. A
    // newline or an angle bracket can then travel in a cookie header.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The loop variable must be unsigned: where plain char is signed, a byte above 0x7F would
    // shift to a negative index into digits.
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

struct Edits : server_fixture::served_wiki {
    std::string cookie;
    std::string token;

    void SetUp() override
    {
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr);
        ASSERT_EQ(lorvan_save_page(wiki, "Home", "# Welcome\n", "Ann", nullptr), 0);
        ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "one\ntwo\nthree\n", "Bo", nullptr), 0);
        lorvan_close(wiki);
        start();
    }
    void start(size_t max_file_bytes = 10 << 20)
    {
        serve_options o = options();
        o.max_file_bytes = max_file_bytes;
        start_server(o);
        token = begin_session("/new");
        cookie = "lorvan_token=" + token;
    }

    // Further cookies join the token in the one Cookie header, as in "lorvan_token=...;
    // lorvan_author=4f6c61".
    httplib::Headers session(const std::string &more = {}) const
    {
        return {{"Cookie", cookie + (more.empty() ? "" : "; " + more)}};
    }
    // Returns git's output as text. Two results can be compared as they are, but arithmetic needs
    // std::stoi first.
    std::string commits() const { return git(root, "rev-list --count HEAD"); }
    // Keeps the 40 hex digits of the id without the line end, so it can be put straight into a
    // base field, a rev field or an If-Match header.
    std::string head() const { return git(root, "rev-parse HEAD").substr(0, 40); }
    // Takes a git log format such as "%an <%ae>", quoted because the shell would otherwise act on
    // the space and the angle brackets. Only the first line of the output is returned, without its
    // newline.
    std::string last(const char *format) const
    {
        std::string out = git(root, "log -1 " + fixture::quote(std::string("--format=") + format));
        return out.substr(0, out.find('\n'));
    }
    // Sends a form with the session's token added; fields is taken by value for that. Checks of a
    // missing token must call http->Post directly instead. The cookie in more_cookie is how a test
    // plays a browser that remembers an author.
    httplib::Result post(const std::string &path, httplib::Params fields, const std::string &more_cookie = {})
    {
        fields.emplace("token", token);
        return http->Post(path, session(more_cookie), fields);
    }
    // Submits the editor's fields as multipart data, to save with "/edit/" or to preview with
    // "/preview/"; the route must end in a slash because the title is simply appended. The base is
    // the commit the edit started from, and the author is Carol in each call.
    httplib::Result edit_form(const char *route, const std::string &title, const std::string &text,
                              const std::string &base)
    {
        httplib::MultipartFormDataItems items = {{"text", text, "", ""},       {"base", base, "", ""},
                                                 {"message", "", "", ""},      {"author", "Carol", "", ""},
                                                 {"token", token, "", ""}};
        return http->Post(std::string(route) + title, session(), items);
    }
};

TEST_F(Edits, NewPageLinkFormAndWhereItLeads)
{
    // Every page's header links to /new; from inside a folder the title
    // starts there.
    EXPECT_TRUE(has(http->Get("/wiki/Home")->body, "<a href=\"/new\" id=\"new-page\">New page</a>"));
    EXPECT_TRUE(has(http->Get("/wiki/Guide/Start")->body, "<a href=\"/new?in=Guide\" id=\"new-page\">"));
    auto form = http->Get("/new?in=Guide");
    EXPECT_EQ(form->status, 200);
    EXPECT_TRUE(has(form->body, "<form id=\"new\" method=\"post\" action=\"/new\">"));
    EXPECT_TRUE(has(form->body, "name=\"title\" maxlength=\"400\" required autofocus value=\"Guide/\""));
    EXPECT_TRUE(has(http->Get("/new")->body, "required autofocus value=\"\""));
    // The folder decodes to "a/../b", which cannot be part of a title, so the form opens with an
    // empty title instead of an error.
    EXPECT_TRUE(has(http->Get("/new?in=a%2F..%2Fb")->body, "required autofocus value=\"\""));

    std::string before = commits();
    // A new title leads to the editor and an existing one to its page, after outer spaces are
    // trimmed. For the refused rows the empty location also checks that no Location header was
    // sent, as the client returns "" for an absent one.
    struct row {
        std::string title;
        int status;
        std::string location;
    } rows[] = {
        // (httplib's client decodes the Location it gives back)
        {"Fresh idea", 303, "/edit/Fresh idea"},
        {"  Guide/Next ", 303, "/edit/Guide/Next"},
        {"Home", 303, "/wiki/Home"},
        {"Guide/Start", 303, "/wiki/Guide/Start"},
        {cafe_nfd, 303, "/edit/" + cafe_nfc},  // typed with a combining accent: named in NFC
        {"Guide/", 400, ""},
        {"a/../b", 400, ""},
        {".git/config", 400, ""},
        {"", 400, ""},
    };
    for (const row &r : rows) {
        auto res = post("/new", {{"title", r.title}});
        ASSERT_TRUE(res) << r.title;
        EXPECT_EQ(res->status, r.status) << r.title;
        EXPECT_EQ(res->get_header_value("Location"), r.location) << r.title;
        if (r.status == 400) {
            EXPECT_TRUE(has(res->body, "<form id=\"new\"")) << r.title;
        }
    }
    // Nothing is written until the editor saves; without the token nothing
    // is answered but a refusal.
    EXPECT_EQ(commits(), before);
    // The cookie is sent but the token field is not, and the cookie alone is not enough.
    EXPECT_EQ(http->Post("/new", session(), httplib::Params{{"title", "X"}})->status, 403);
}

TEST_F(Edits, TypedTitlesAreNfcButExistingPagesKeepTheirBytes)
{
    // A second handle on the same directory while the server runs; the requests below show that
    // the server picks up these commits.
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_save_page(wiki, cafe_nfc.c_str(), "composed\n", "Ann", nullptr), 0);
    ASSERT_EQ(lorvan_save_page(wiki, "Old\xCC\x81", "saved decomposed long ago\n", "Ann", nullptr), 0);
    // One link of each kind: a decomposed spelling of a composed page, the exact bytes of a page,
    // and a title that has no page. A hex escape runs on while hex digits follow; the "w" is not
    // one, so \x81 ends there.
    std::string links_text = "[[" + cafe_nfd + "]] [[Old\xCC\x81]] [[Ne\xCC\x81w]]\n";
    ASSERT_EQ(lorvan_save_page(wiki, "Links", links_text.c_str(), "Ann", nullptr), 0);
    lorvan_close(wiki);

    std::string links = http->Get("/wiki/Links")->body;
    // No page has the decomposed bytes, so the link falls back to the NFC spelling and finds the
    // composed page.
    EXPECT_TRUE(has(links, "<a class=\"wikilink\" href=\"/wiki/Caf%C3%A9\">")) << links;
    EXPECT_TRUE(has(links, "<a class=\"wikilink\" href=\"/wiki/Old%CC%81\">")) << links;
    // With no page under either spelling the link offers the editor, already with the NFC title: e
    // and CC 81 have become C3 A9.
    EXPECT_TRUE(has(links, "<a class=\"wikilink missing\" href=\"/edit/N%C3%A9w\">")) << links;
    // The exact bytes still reach each page; a decomposed address of a
    // composed page is sent to it.
    EXPECT_TRUE(has(http->Get("/wiki/Old%CC%81")->body, "saved decomposed long ago"));
    EXPECT_EQ(post("/new", {{"title", "Old\xCC\x81"}})->get_header_value("Location"), "/wiki/Old\xCC\x81");
    EXPECT_EQ(post("/new", {{"title", cafe_nfd}})->get_header_value("Location"), "/wiki/" + cafe_nfc);
    auto res = http->Get("/wiki/Cafe%CC%81");
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/" + cafe_nfc);
}

TEST_F(Edits, ASearchWithoutResultsOffersThePage)
{
    // The plus sign in the query stands for a space, which comes back as %20 in the editor's
    // address.
    auto res = http->Get("/search?q=Quantum+notes");
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(has(res->body, "<a href=\"/edit/Quantum%20notes\" id=\"create\" class=\"missing\">")) << res->body;
    // Home holds "Welcome", so this search has a result and the offer to create a page must not
    // appear.
    EXPECT_FALSE(has(http->Get("/search?q=welcome")->body, "id=\"create\""));
}

TEST_F(Edits, PreviewShowsTheTextAboveTheEditorAndSavesNothing)
{
    auto editor = http->Get("/edit/Home", session());
    EXPECT_TRUE(has(editor->body, "<button type=\"submit\" name=\"preview\" value=\"1\" formaction=\"/preview/Home\">"));
    std::string before = commits();
    std::string base = head();
    auto res = edit_form("/preview/", "Home", "# Hello\r\n\r\nSome **bold** [[Guide/Start]] <b>x</b>\r\n", base);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string &body = res->body;
    size_t preview = body.find("<section id=\"preview\"");
    size_t form = body.find("<form id=\"edit\"");
    ASSERT_NE(preview, std::string::npos);
    ASSERT_NE(form, std::string::npos);
    EXPECT_LT(preview, form);
    EXPECT_TRUE(has(body, "<strong>bold</strong>"));
    EXPECT_TRUE(has(body, "<a class=\"wikilink\" href=\"/wiki/Guide/Start\">"));
    EXPECT_TRUE(has(body, "&lt;b&gt;x&lt;/b&gt;"));
    // The text, the base and the name are kept for the save that follows.
    EXPECT_TRUE(has(body, "spellcheck=\"true\" autofocus>\n# Hello\n\nSome **bold** [[Guide/Start]] &lt;b&gt;x&lt;/b&gt;\n</textarea>"));
    EXPECT_TRUE(has(body, "name=\"base\" value=\"" + base + "\""));
    EXPECT_TRUE(has(body, "value=\"Carol\""));
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(git(root, "status --porcelain"), "");

    httplib::MultipartFormDataItems no_token = {{"text", "x", "", ""}};
    EXPECT_EQ(http->Post("/preview/Home", session(), no_token)->status, 403);
    EXPECT_EQ(edit_form("/preview/", "Home", "x", "not-a-base")->status, 400);
}

TEST_F(Edits, AClashIsShownLineBesideLine)
{
    std::string base = head();
    // Both saves start from the same base and change line two. The first moves the page on, so the
    // second can neither be applied as it is nor merged.
    ASSERT_EQ(edit_form("/edit/", "Guide/Start", "one\nTWO from Ann\nthree\n", base)->status, 303);
    auto res = edit_form("/edit/", "Guide/Start", "one\ntwo, as Bo has it\nthree\n", base);
    ASSERT_EQ(res->status, 409);
    EXPECT_TRUE(has(res->body, "<table id=\"clash\">")) << res->body;
    EXPECT_TRUE(has(res->body, "<tr><td class=\"ours\"><pre>two, as Bo has it\n</pre></td>"
                               "<td class=\"theirs\"><pre>TWO from Ann\n</pre></td></tr>"))
        << res->body;
    // The whole texts stay beside each other as before.
    EXPECT_TRUE(has(res->body, "<pre id=\"theirs\">one\nTWO from Ann\nthree\n</pre>"));
    // The refused save left the first writer's text in place.
    EXPECT_EQ(git(root, "show HEAD:pages/Guide/Start.wiki"), "one\nTWO from Ann\nthree\n");
}

TEST_F(Edits, APageDeletedMeanwhileIsSaidSoAndNotBroughtBackUnasked)
{
    std::string base = head();
    ASSERT_EQ(http->Delete("/api/page/Guide/Start", {{"X-Lorvan-Author", "Dee <dee@example.org>"}})->status, 204);
    std::string before = commits();
    // The same text, and a changed one: neither brings the page back.
    for (const char *text : {"one\ntwo\nthree\n", "one\ntwo\nthree and more\n"}) {
        // The first text equals the base version. A merge would see no change by this user and
        // might count that as done, so it must get the same 409 as a changed text.
        auto res = edit_form("/edit/", "Guide/Start", text, base);
        ASSERT_EQ(res->status, 409) << text;
        EXPECT_TRUE(has(res->body, "This page was deleted while you were editing it (by Dee, ")) << res->body;
        EXPECT_FALSE(has(res->body, "the changes overlap"));
        EXPECT_FALSE(has(res->body, "<pre id=\"theirs\">"));
        EXPECT_TRUE(has(res->body, std::string(text) + "</textarea>"));
        // The returned form carries the current head, not the base that was sent. Sending it again
        // therefore counts as a decision made with the deletion in view, as the last save in this
        // test does.
        EXPECT_TRUE(has(res->body, "name=\"base\" value=\"" + head() + "\""));
    }
    EXPECT_EQ(commits(), before);
    EXPECT_FALSE(fixture::exists(root + "/pages/Guide/Start.wiki"));
    // The API says the same with If-Match.
    auto api = http->Put("/api/page/Guide/Start", {{"If-Match", "\"" + base + "\""}}, "again\n", "text/plain");
    EXPECT_EQ(api->status, 412);
    EXPECT_TRUE(has(api->body, "There is no page \"Guide/Start\" to match.")) << api->body;
    // Saving from the conflict page (its base is now the latest) writes it again.
    EXPECT_EQ(edit_form("/edit/", "Guide/Start", "back\n", head())->status, 303);
    EXPECT_EQ(git(root, "show HEAD:pages/Guide/Start.wiki"), "back\n");
}

TEST_F(Edits, ADeletedPageSaysWhoAndWhenAndCanBeRestored)
{
    // The last commit that still has the page. The restore form has to offer this one, as the
    // delete commit itself has no text to bring back.
    std::string kept = head();
    ASSERT_EQ(http->Delete("/api/page/Guide/Start", {{"X-Lorvan-Author", "Dee <dee@example.org>"}})->status, 204);
    // Git's own author date of the delete commit. The page must print the date in this same form,
    // zone included.
    std::string date = last("%ai");
    auto res = http->Get("/wiki/Guide/Start");
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(has(res->body, "This page was deleted by <strong>Dee</strong> on " + date + ".")) << res->body;
    EXPECT_TRUE(has(res->body, "<a href=\"/history/Guide/Start\" id=\"history\">"));
    EXPECT_TRUE(has(res->body, "<form id=\"restore\" method=\"post\" action=\"/rollback/Guide/Start\">"));
    EXPECT_TRUE(has(res->body, "name=\"rev\" value=\"" + kept + "\""));
    // A page never written still offers only its editor.
    auto never = http->Get("/wiki/Never");
    EXPECT_EQ(never->status, 404);
    EXPECT_TRUE(has(never->body, "id=\"create-link\""));
    EXPECT_FALSE(has(never->body, "id=\"restore\""));

    // Restoring from the browser that remembers a name credits that name.
    res = post("/rollback/Guide/Start", {{"rev", kept}}, "lorvan_author=" + cookie_hex("Remy <remy@example.org>"));
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(git(root, "show HEAD:pages/Guide/Start.wiki"), "one\ntwo\nthree\n");
    EXPECT_EQ(last("%an <%ae>"), "Remy <remy@example.org>");
    EXPECT_EQ(http->Get("/wiki/Guide/Start")->status, 200);
}

// What a redirecting change tells the page it lands on: its flash cookie,
// shown once (and cleared) by the next page, with the way back.
TEST_F(Edits, RollbackDeleteAndRestoreSayWhatHappenedWithTheWayBack)
{
    auto flash_of = [](const httplib::Result &res) {
        for (size_t i = 0; i < res->get_header_value_count("Set-Cookie"); i++) {
            std::string value = res->get_header_value("Set-Cookie", i);
            if (value.starts_with("lorvan_flash="))
                return value.substr(0, value.find(';'));
        }
        return std::string();
    };
    std::string first = head();
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_EQ(lorvan_save_page(wiki, "Guide/Start", "changed\n", "Ann", nullptr), 0);
    lorvan_close(wiki);
    std::string changed = head();

    // The history links to a question; only its form rolls back.
    EXPECT_TRUE(has(http->Get("/history/Guide/Start")->body,
                    "<a href=\"/rollback/Guide/Start?rev=" + first + "\" class=\"rollback\">"));
    auto ask = http->Get("/rollback/Guide/Start?rev=" + first, session());
    EXPECT_EQ(ask->status, 200);
    EXPECT_TRUE(has(ask->body, "<form id=\"rollback\" method=\"post\" action=\"/rollback/Guide/Start\">"));
    EXPECT_TRUE(has(ask->body, "name=\"author\""));
    EXPECT_EQ(last("%H"), changed);

    auto res = post("/rollback/Guide/Start", {{"rev", first}, {"author", "Remy"}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(last("%an|%s"), "Remy|Rollback Guide/Start to " + first.substr(0, 7));
    std::string flash = flash_of(res);
    ASSERT_FALSE(flash.empty());
    auto shown = http->Get("/wiki/Guide/Start", session(flash));
    EXPECT_TRUE(has(shown->body, "<div class=\"notice\" role=\"status\" id=\"flash\">Rolled back to <span "
                                 "class=\"hash\">" + first.substr(0, 7) + "</span> ("));
    EXPECT_TRUE(has(shown->body, "<input type=\"hidden\" name=\"rev\" value=\"" + changed + "\"><button "
                                 "type=\"submit\" id=\"undo\">undo</button>"));
    EXPECT_TRUE(has(shown->get_header_value("Set-Cookie"), "lorvan_flash=;"));
    EXPECT_FALSE(has(http->Get("/wiki/Guide/Start", session())->body, "id=\"flash\""));

    // A delete lands on the pages with a Restore; the restore says so. The
    // name given on the rollback's form is remembered for both.
    res = post("/delete/Guide/Start", {}, "lorvan_author=" + cookie_hex("Remy"));
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(last("%an"), "Remy");
    std::string before_delete = git(root, "rev-parse HEAD~1").substr(0, 40);
    shown = http->Get("/pages", session(flash_of(res)));
    EXPECT_TRUE(has(shown->body, "id=\"flash\">Deleted Guide/Start. <form class=\"inline\" method=\"post\" "
                                 "action=\"/rollback/Guide/Start\">"));
    EXPECT_TRUE(has(shown->body, "value=\"" + before_delete + "\"><button type=\"submit\" id=\"restore-deleted\">"));
    res = post("/rollback/Guide/Start", {{"rev", before_delete}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(last("%s"), "Restore Guide/Start");
    EXPECT_TRUE(has(http->Get("/wiki/Guide/Start", session(flash_of(res)))->body,
                    "id=\"flash\">Restored <a href=\"/wiki/Guide/Start\">Guide/Start</a>"));

    // A flash the client made up is shown only when it holds what this
    // server would send, and escaped.
    EXPECT_TRUE(has(http->Get("/wiki/Home", session("lorvan_flash=" + cookie_hex("restored\n<b>x</b>\n\n")))->body,
                    "id=\"flash\">Restored <a href=\"/wiki/%3Cb%3Ex%3C/b%3E\">&lt;b&gt;x&lt;/b&gt;</a>"));
    for (const std::string &made_up : {cookie_hex("restored\n../x\n\n"), cookie_hex("shouted\nHome\n\n"),
                                       cookie_hex("deleted\nHome\n\nnot-hex"), std::string("zz")})
        EXPECT_FALSE(has(http->Get("/wiki/Home", session("lorvan_flash=" + made_up))->body, "id=\"flash\""))
            << made_up;
}

TEST_F(Edits, RollbacksAndDeletesAreCreditedToTheKnownName)
{
    // Home still reads "# Welcome" at this commit, so it serves as the rollback target in each
    // round.
    std::string first = head();
    struct row {
        std::string cookie;
        std::string author;
    } rows[] = {
        {"lorvan_author=" + cookie_hex("Remy <remy@example.org>"), "Remy <remy@example.org>"},
        {"lorvan_author=" + cookie_hex("Ola"), "Ola <Ola@wiki.local>"},
        // A remembered value that is not a name is not used.
        {"lorvan_author=" + cookie_hex("Evil\nName"), ""},
        {"lorvan_author=zz", ""},
        {"", ""},
    };
    const std::string default_author = "Wiki User <wiki@localhost>";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    for (const row &r : rows) {
        // Home has to differ from the target first, or the rollback would have nothing to change.
        // This commit is Ann's, so a rollback that made no commit would show up as credited to
        // her.
        ASSERT_EQ(lorvan_save_page(wiki, "Home", ("changed for " + r.author + "\n").c_str(), "Ann", nullptr), 0);
        EXPECT_EQ(post("/rollback/Home", {{"rev", first}}, r.cookie)->status, 303) << r.cookie;
        std::string credited = last("%an <%ae>");
        EXPECT_EQ(credited, r.author.empty() ? default_author : r.author) << r.cookie;
    }
    lorvan_close(wiki);
    // Deleting through the form reads the same cookie as the rollback does.
    EXPECT_EQ(post("/delete/Home", {}, rows[0].cookie)->status, 303);
    EXPECT_EQ(last("%an"), "Remy");
}

TEST_F(Edits, IfMatchOnAPageThatIsNotThereIsRefused)
{
    std::string before = commits();
    // A real commit id and the star both demand an existing page, so both fail. The star is
    // wrapped in std::string because a braced list needs one element type.
    for (std::string match : {"\"" + head() + "\"", std::string("*")}) {
        auto res = http->Put("/api/page/Nowhere", {{"If-Match", match}}, "text\n", "text/plain");
        EXPECT_EQ(res->status, 412) << match;
    }
    EXPECT_EQ(commits(), before);
    EXPECT_FALSE(fixture::exists(root + "/pages/Nowhere.wiki"));
    // Without If-Match a PUT still creates it.
    EXPECT_EQ(http->Put("/api/page/Nowhere", "text\n", "text/plain")->status, 204);
}

TEST_F(Edits, AGitPartInATitleIsABadRequest)
{
    std::string before = commits();
    // The name is refused in any letter case and at any depth, and also when its slashes arrive as
    // %2F, so the check has to see the decoded title.
    for (const char *path : {"/wiki/.git/config", "/wiki/a/.GIT", "/edit/.git", "/history/x/.Git/HEAD",
                             "/api/page/.git/config", "/wiki/a%2F.git%2Fconfig"})
        EXPECT_EQ(http->Get(path)->status, 400) << path;
    EXPECT_EQ(http->Put("/api/page/.git/hooks/post-commit", "#!/bin/sh\n", "text/plain")->status, 400);
    EXPECT_EQ(edit_form("/edit/", ".git/x", "x\n", head())->status, 400);
    EXPECT_EQ(commits(), before);
    // A title that only begins or ends like it is a title.
    EXPECT_EQ(http->Put("/api/page/.gitignore", "x\n", "text/plain")->status, 204);
}

TEST_F(Edits, TheEditorsScriptIsServedFromHere)
{
    auto res = http->Get("/editor.js");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_TRUE(has(res->body, "addEventListener(\"paste\""));
}

// --- renames --------------------------------------------------------------

TEST_F(Edits, RenameMovesThePageAndItsOldAddressLeadsThere)
{
    EXPECT_TRUE(has(http->Get("/wiki/Guide/Start")->body, "<a href=\"/rename/Guide/Start\" id=\"rename-link\">Rename</a>"));
    // No page links to it yet: nothing to offer.
    EXPECT_FALSE(has(http->Get("/rename/Guide/Start")->body, "update_links"));
    ASSERT_EQ(http->Put("/api/page/Links", "See [[Guide/Start]].\n", "text/plain")->status, 204);
    auto form = http->Get("/rename/Guide/Start");
    EXPECT_EQ(form->status, 200);
    EXPECT_TRUE(has(form->body, "<form id=\"rename\" method=\"post\" action=\"/rename/Guide/Start\">"));
    EXPECT_TRUE(has(form->body, "name=\"to\" maxlength=\"400\" required autofocus value=\"Guide/Start\""));
    // The pages that link here are offered, the box ticked.
    EXPECT_TRUE(has(form->body, "<input type=\"checkbox\" name=\"update_links\" value=\"1\" checked> Also update the "
                                "page that links here</label>\n<ul id=\"linking\">\n"
                                "<li><a href=\"/wiki/Links\">Links</a></li>")) << form->body;

    // Left unticked: the plain rename, which leaves Links as it was.
    std::string remembered = "lorvan_author=" + cookie_hex("Remy <remy@example.org>");
    auto res = post("/rename/Guide/Start", {{"to", " Guide/Begin "}}, remembered);
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/wiki/Guide/Begin?renamed-from=Guide/Start");
    EXPECT_EQ(git(root, "show HEAD:pages/Guide/Begin.wiki"), "one\ntwo\nthree\n");
    EXPECT_EQ(git(root, "ls-files pages/Guide/Start.wiki"), "");
    EXPECT_EQ(git(root, "show --format= --name-status -M HEAD"), "R100\tpages/Guide/Start.wiki\tpages/Guide/Begin.wiki\n");
    EXPECT_EQ(last("%s"), "Rename Guide/Start to Guide/Begin");
    EXPECT_EQ(last("%an"), "Remy");
    // The page says where the reader came from, only when that is so.
    EXPECT_TRUE(has(http->Get("/wiki/Guide/Begin?renamed-from=Guide/Start")->body,
                    "<p class=\"notice\" role=\"status\">Renamed from Guide/Start.</p>"));
    for (const char *path : {"/wiki/Guide/Begin", "/wiki/Guide/Begin?renamed-from=Home",
                             "/wiki/Guide/Begin?renamed-from=%3Cb%3E"})
        EXPECT_FALSE(has(http->Get(path)->body, "Renamed from")) << path;

    // A second rename: both old addresses lead to the last name, and the
    // link left in Links too.
    ASSERT_EQ(post("/rename/Guide/Begin", {{"to", cafe_nfd}})->status, 303);
    EXPECT_TRUE(fixture::exists(root + "/pages/" + cafe_nfc + ".wiki"));  // named in NFC
    for (const std::string old_title : {"Guide/Start", "Guide/Begin"}) {
        auto gone = http->Get("/wiki/" + old_title);
        EXPECT_EQ(gone->status, 308) << old_title;
        EXPECT_EQ(gone->get_header_value("Location"), "/wiki/" + cafe_nfc + "?renamed-from=" + old_title);
    }
    EXPECT_TRUE(has(http->Get("/wiki/Links")->body, "<a class=\"wikilink\" href=\"/wiki/Caf%C3%A9\">Guide/Start</a>"));
}

TEST_F(Edits, RenameWithItsLinksIsOneCommit)
{
    ASSERT_EQ(http->Put("/api/page/Links", "See [[Guide/Start]] and [[Guide/Start|the start]].\n\n"
                                           "    [[Guide/Start]] in code\n", "text/plain")->status, 204);
    ASSERT_EQ(http->Put("/api/page/More", "Also `[[Guide/Start]]` and [[Guide/Start]]\r\n", "text/plain")->status, 204);
    auto form = http->Get("/rename/Guide/Start");
    EXPECT_TRUE(has(form->body, "Also update the 2 pages that link here</label>\n<ul id=\"linking\">\n"
                                "<li><a href=\"/wiki/Links\">Links</a></li>\n<li><a href=\"/wiki/More\">More</a></li>"))
        << form->body;
    std::string before = commits();
    auto res = post("/rename/Guide/Start", {{"to", "Guide/Begin"}, {"update_links", "1"}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(std::stoi(commits()), std::stoi(before) + 1);
    EXPECT_EQ(last("%s"), "Rename Guide/Start to Guide/Begin");
    EXPECT_EQ(git(root, "show --format= --name-status -M HEAD"),
              "R100\tpages/Guide/Start.wiki\tpages/Guide/Begin.wiki\nM\tpages/Links.wiki\nM\tpages/More.wiki\n");
    EXPECT_EQ(git(root, "show HEAD:pages/Links.wiki"),
              "See [[Guide/Begin]] and [[Guide/Begin|the start]].\n\n    [[Guide/Start]] in code\n");
    EXPECT_EQ(git(root, "show HEAD:pages/More.wiki"), "Also `[[Guide/Start]]` and [[Guide/Begin]]\r\n");
    EXPECT_EQ(git(root, "status --porcelain"), "");
    EXPECT_TRUE(has(http->Get("/wiki/Links")->body, "<a class=\"wikilink\" href=\"/wiki/Guide/Begin\">the start</a>"));
}

// Saved twice as R1, renamed to R2, saved again: every row of R2's history
// opens what the page held then, compares with any other, and rolls back.
TEST_F(Edits, HistoryRowsOpenDiffAndRollBackAcrossARename)
{
    ASSERT_EQ(http->Put("/api/page/R1", "alpha\n", "text/plain")->status, 204);
    ASSERT_EQ(http->Put("/api/page/R1", "alpha\nbeta\n", "text/plain")->status, 204);
    ASSERT_EQ(post("/rename/R1", {{"to", "R2"}})->status, 303);
    ASSERT_EQ(http->Put("/api/page/R2", "alpha\nbeta\ngamma\n", "text/plain")->status, 204);
    // (newest first) hash, the path at that commit
    std::vector<std::pair<std::string, std::string>> revs;
    std::istringstream log(git(root, "log --follow --format=@%H --name-only -- pages/R2.wiki"));
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("@"))
            revs.emplace_back(line.substr(1), "");
        else if (!line.empty() && !revs.empty())
            revs.back().second = line;
    ASSERT_EQ(revs.size(), 4u);

    auto page = http->Get("/history/R2");
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(has(page->body, "<td>Rename R1 to R2 <span class=\"renamed-from\">Renamed from R1</span></td>"))
        << page->body;
    EXPECT_EQ(page->body.find("Renamed from"), page->body.rfind("Renamed from"));  // on the rename's row only
    for (const auto &[hash, path] : revs) {
        EXPECT_TRUE(has(page->body, "<a href=\"/wiki/R2?rev=" + hash + "\"")) << hash;
        auto rev = http->Get("/api/page/R2?rev=" + hash);
        EXPECT_EQ(rev->status, 200) << hash;
        EXPECT_EQ(rev->body, git(root, "show " + hash + ":" + path));
        EXPECT_EQ(http->Get("/wiki/R2?rev=" + hash)->status, 200) << hash;
    }
    // Between the two revisions from before the rename, and across it: the
    // text's changes, not "no differences" nor a new file.
    struct compare {
        std::string from, to, added;
    } compares[] = {
        {revs[3].first, revs[2].first, "beta"},
        {revs[3].first, revs[0].first, "gamma"},
        {revs[2].first + "~1", revs[2].first, "beta"},
    };
    for (const compare &c : compares) {
        auto diff = http->Get("/diff/R2?from=" + c.from + "&to=" + c.to);
        ASSERT_EQ(diff->status, 200) << c.from;
        EXPECT_FALSE(has(diff->body, "no-differences")) << c.from;
        EXPECT_TRUE(has(diff->body, c.added)) << c.from;
        EXPECT_FALSE(has(diff->body, "alpha</td><td class=\"add")) << c.from;  // alpha is context, not new
    }
    // Rolled back to the first: one commit, under R2.
    std::string before = commits();
    auto res = post("/rollback/R2", {{"rev", revs[3].first}});
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(std::stoi(commits()), std::stoi(before) + 1);
    EXPECT_EQ(git(root, "show HEAD:pages/R2.wiki"), "alpha\n");
    EXPECT_EQ(git(root, "ls-files pages/R1.wiki"), "");
}

// Where each old address leads, after renames through the server and from
// outside it, and after the server starts again (the table read whole).
TEST_F(Edits, OldAddressesLeadToThePageNow)
{
    auto put = [&](const std::string &title, const std::string &text) {
        ASSERT_EQ(http->Put("/api/page/" + title, text, "text/plain")->status, 204) << title;
    };
    auto rename = [&](const std::string &from, const std::string &to) {
        ASSERT_EQ(post("/rename/" + from, {{"to", to}})->status, 303) << from << " to " << to;
    };
    for (const char *title : {"A", "D", "F", "H", "J"})
        put(title, std::string("page ") + title + "\n");
    rename("A", "B");
    rename("B", "C");      // a chain: A and B lead to C
    rename("D", "E");
    rename("E", "D");      // a loop: it ends at the page there is
    rename("F", "G");
    put("F", "a new F\n"); // a new page at the old title wins
    rename("H", "I");
    ASSERT_EQ(http->Delete("/api/page/I")->status, 204);  // renamed, then deleted: nowhere to go
    rename("J", "K");
    rename("K", "J");
    ASSERT_EQ(http->Delete("/api/page/J")->status, 204);  // round a loop to no page
    // Renamed by git itself, outside the server.
    put("L", "page L\n");
    git(root, "mv pages/L.wiki pages/M.wiki");
    git(root, "commit -q -m outside");
    put("Links", "[[A]] [[B]] [[E]] [[F]] [[H]] [[K]] [[L]] [[Never]]\n");

    struct row {
        std::string title;
        int status;
        std::string location;   // for a redirect
    } rows[] = {
        {"A", 308, "/wiki/C?renamed-from=A"},
        {"B", 308, "/wiki/C?renamed-from=B"},
        {"C", 200, ""},
        {"D", 200, ""},
        {"E", 308, "/wiki/D?renamed-from=E"},
        {"F", 200, ""},
        {"G", 200, ""},
        {"H", 404, ""},
        {"I", 404, ""},
        {"J", 404, ""},
        {"K", 404, ""},
        {"L", 308, "/wiki/M?renamed-from=L"},
        {"Never", 404, ""},
    };
    const std::string links_html =
        "<a class=\"wikilink\" href=\"/wiki/C\">A</a> <a class=\"wikilink\" href=\"/wiki/C\">B</a> "
        "<a class=\"wikilink\" href=\"/wiki/D\">E</a> <a class=\"wikilink\" href=\"/wiki/F\">F</a> "
        "<a class=\"wikilink missing\" href=\"/edit/H\">H</a> <a class=\"wikilink missing\" href=\"/edit/K\">K</a> "
        "<a class=\"wikilink\" href=\"/wiki/M\">L</a> <a class=\"wikilink missing\" href=\"/edit/Never\">Never</a>";
    for (int run = 0; run < 2; run++) {
        for (const row &r : rows) {
            auto res = http->Get("/wiki/" + r.title);
            ASSERT_TRUE(res) << r.title;
            EXPECT_EQ(res->status, r.status) << r.title << " run " << run;
            EXPECT_EQ(res->get_header_value("Location"), r.location) << r.title << " run " << run;
            // A browser must ask again, as a new page may take the title.
            if (r.status == 308) {
                EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache") << r.title;
            }
        }
        EXPECT_TRUE(has(http->Get("/wiki/F")->body, "a new F"));
        auto h = http->Get("/wiki/H");
        EXPECT_TRUE(has(h->body, "<a href=\"/wiki/I\" id=\"renamed-to\">I</a>")) << h->body;
        EXPECT_TRUE(has(http->Get("/wiki/Links")->body, links_html)) << http->Get("/wiki/Links")->body;
        // Old addresses and titles that never were a page start no walk of
        // their history (the server's own background work may run git).
        const std::vector<std::string> unwalked = {"A", "B", "E", "L", "Never", "Nor/This"};
        fixture::fake_git counting(tmp, "exec " + fixture::quote(fixture::real_git()) + " \"$@\"");
        for (const std::string &title : unwalked)
            http->Get("/wiki/" + title);
        for (const auto &args : counting.runs())
            for (const std::string &arg : args)
                for (const std::string &title : unwalked)
                    EXPECT_FALSE(has(arg, "pages/" + title + ".wiki")) << arg << " run " << run;
        start();
    }
}

TEST_F(Edits, RenameRefusesAndChangesNothing)
{
    std::string before = commits();
    // The target, the new title and the expected status. Apart from the missing page, each refusal
    // shows the form again so that another title can be tried.
    struct row {
        std::string path;
        std::string to;
        int status;
    } rows[] = {
        {"/rename/Home", "Guide/Start", 409},     // never over a page
        {"/rename/Nowhere", "Somewhere", 404},
        {"/rename/Home", "Home", 400},
        {"/rename/Home", "", 400},
        {"/rename/Home", "a/../b", 400},
        {"/rename/Home", ".git/Home", 400},
        {"/rename/Home", "Guide/", 400},
    };
    for (const row &r : rows) {
        auto res = post(r.path, {{"to", r.to}});
        ASSERT_TRUE(res) << r.to;
        EXPECT_EQ(res->status, r.status) << r.path << " to " << r.to;
        if (r.status != 404) {
            EXPECT_TRUE(has(res->body, "<form id=\"rename\"")) << r.to;
        }
    }
    EXPECT_EQ(http->Get("/rename/Nowhere")->status, 404);
    EXPECT_EQ(http->Post("/rename/Home", session(), httplib::Params{{"to", "Other"}})->status, 403);
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(git(root, "status --porcelain"), "");
}

// --- files ----------------------------------------------------------------

const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Adds file uploads to the same wiki and server. Stored files live under files/ in the repository,
// next to pages/.
struct Files : Edits {
    // Sends the upload form. Here filename is what the browser reports, name is what the user
    // typed, and page decides the folder when name is empty. The headers are taken by value so
    // that the session cookie can be added to the caller's own.
    httplib::Result upload(const std::string &filename, const std::string &data, const std::string &page,
                           const std::string &name = {}, httplib::Headers headers = {})
    {
        httplib::MultipartFormDataItems items = {{"token", token, "", ""},
                                                 {"page", page, "", ""},
                                                 {"name", name, "", ""},
                                                 {"file", data, filename, "application/octet-stream"}};
        headers.emplace("Cookie", cookie);
        return http->Post("/files", headers, items);
    }
    // Reads the bytes from the HEAD commit rather than from the directory, so a match also proves
    // that the file was committed.
    std::string stored(const std::string &name) const
    {
        return fixture::sh("git -C " + fixture::quote(root) + " show " + fixture::quote("HEAD:files/" + name));
    }
};

TEST_F(Files, AnUploadIsStoredUnderThePagesFolderAndNeverOverwrites)
{
    auto res = upload("C:\\Users\\ann\\pic.png", png, "Guide/Start");
    ASSERT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/edit/Guide/Start?uploaded=Guide/pic.png");
    EXPECT_EQ(stored("Guide/pic.png"), png);
    EXPECT_EQ(last("%s"), "Upload Guide/pic.png");
    // The same bytes again are that file; other bytes get the next free name.
    std::string before = commits();
    EXPECT_EQ(upload("pic.png", png, "Guide/Start")->get_header_value("Location"),
              "/edit/Guide/Start?uploaded=Guide/pic.png");
    EXPECT_EQ(commits(), before);
    for (std::string expected : {"Guide/pic-2.png", "Guide/pic-3.png"}) {
        res = upload("pic.png", png + expected, "Guide/Start", "", {{"Accept", "application/json"}});
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(res->body, "{\"markdown\":\"![pic " + expected.substr(10, 1) + "](/files/" + expected +
                                 ")\",\"name\":\"" + expected + "\",\"url\":\"/files/" + expected + "\"}");
        EXPECT_EQ(stored(expected), png + expected);
    }
    EXPECT_EQ(stored("Guide/pic.png"), png);
    // A typed name is taken as it is, in NFC; without a page, at the top.
    EXPECT_EQ(upload("x.pdf", "%PDF-1.4\n", "Guide/Start", "docs/Cafe\xCC\x81.pdf")->status, 303);
    EXPECT_EQ(stored("docs/" + cafe_nfc + ".pdf"), "%PDF-1.4\n");
    res = upload("notes.txt", "plain\n", "");
    EXPECT_EQ(res->get_header_value("Location"), "/files?uploaded=notes.txt");
    // Files are not pages.
    EXPECT_EQ(http->Get("/api/pages")->body, "[\"Guide/Start\",\"Home\"]");
}

TEST_F(Files, UploadsThatAreRefused)
{
    std::string before = commits();
    // The first row is what a browser sends when no file was picked: an empty file name and no
    // data. The last has no typed name, so the file name ".." itself must be refused.
    struct row {
        std::string filename, data, name;
        int status;
    } rows[] = {
        {"", "", "", 400},                       // no file chosen
        {"x.png", png, ".git/hooks/x", 400},
        {"x.png", png, "a/../x.png", 400},
        {"x.png", png, "dir/", 400},
        {"x.png", png, "a/.", 400},
        {"..", png, "", 400},
    };
    for (const row &r : rows)
        EXPECT_EQ(upload(r.filename, r.data, "", r.name)->status, r.status) << r.filename << " " << r.name;
    httplib::MultipartFormDataItems no_token = {{"file", png, "x.png", "image/png"}};
    EXPECT_EQ(http->Post("/files", session(), no_token)->status, 403);
    // The token is right this time. The foreign Origin header alone is enough for the refusal.
    EXPECT_EQ(http->Post("/files", {{"Cookie", cookie}, {"Origin", "http://elsewhere.example"}},
                         httplib::MultipartFormDataItems{{"token", token, "", ""}, {"file", png, "x.png", ""}})
                  ->status,
              403);
    // Over the limit: 413, for the form and the API.
    start(1000);
    EXPECT_EQ(upload("big.png", std::string(1001, 'x'), "")->status, 413);
    EXPECT_EQ(http->Put("/api/file/big.bin", std::string(1001, 'x'), "application/octet-stream")->status, 413);
    // Exactly 1000 bytes pass, so the limit is inclusive. It applies to the file's data: the
    // multipart request around it is longer than that.
    EXPECT_EQ(upload("fits.png", std::string(1000, 'x'), "")->status, 303);
    // Of everything tried in this test only fits.png was committed.
    EXPECT_EQ(std::stoi(commits()), std::stoi(before) + 1);
}

TEST_F(Files, FilesAreServedAsTheirTypeOrAsADownload)
{
    // The type comes from the ending in any letter case, not from the data, which is mostly a
    // stub. SVG and HTML can carry script, so they are sent as downloads, and so is a name without
    // an ending.
    struct row {
        std::string name, data, type, disposition;
    } rows[] = {
        {"a.png", png, "image/png", "inline"},
        {"b.JPG", "\xFF\xD8\xFF", "image/jpeg", "inline"},
        {"c.gif", "GIF89a", "image/gif", "inline"},
        {"d.webp", "RIFF", "image/webp", "inline"},
        {"e.pdf", "%PDF", "application/pdf", "inline"},
        {"f.txt", "text\n", "text/plain; charset=utf-8", "inline"},
        {"g.svg", "<svg onload=alert(1)>", "application/octet-stream", "attachment"},
        {"h.html", "<script>alert(1)</script>", "application/octet-stream", "attachment"},
        {"noext", "x", "application/octet-stream", "attachment"},
    };
    for (const row &r : rows) {
        ASSERT_EQ(http->Put("/api/file/dir/" + r.name, r.data, "application/octet-stream")->status, 201) << r.name;
        for (const std::string &path : {"/files/dir/" + r.name, "/api/file/dir/" + r.name}) {
            auto res = http->Get(path);
            ASSERT_EQ(res->status, 200) << path;
            EXPECT_EQ(res->body, r.data) << path;
            EXPECT_EQ(res->get_header_value("Content-Type"), r.type) << path;
            EXPECT_EQ(res->get_header_value("Content-Disposition"), r.disposition + "; filename*=UTF-8''" + r.name)
                << path;
            EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
            bool sandboxed = false;
            // The response may carry several policy headers and reading one by name gives only the
            // first, so all are searched for one that is exactly "sandbox".
            for (size_t i = 0; i < res->get_header_value_count("Content-Security-Policy"); i++)
                sandboxed = sandboxed || res->get_header_value("Content-Security-Policy", i) == "sandbox";
            EXPECT_TRUE(sandboxed) << path;
        }
    }
    EXPECT_EQ(http->Get("/files/missing.png")->status, 404);
    EXPECT_EQ(http->Get("/files/.git/config")->status, 400);
    // The client sends the dots unresolved, so it is the server that refuses to step out of files/
    // into pages/.
    EXPECT_EQ(http->Get("/files/../pages/Home.wiki")->status, 400);
    // A page shows the wiki's own picture.
    ASSERT_EQ(http->Put("/api/page/Pictured", "![A cat](/files/dir/a.png)\n", "text/plain")->status, 204);
    EXPECT_TRUE(has(http->Get("/wiki/Pictured")->body, "<img src=\"/files/dir/a.png\" alt=\"A cat\""));
}

TEST_F(Files, TheListDeleteAndTheApi)
{
    EXPECT_TRUE(has(http->Get("/files")->body, "No files yet."));
    ASSERT_EQ(upload("pic.png", png, "Guide/Start")->status, 303);
    ASSERT_EQ(http->Put("/api/file/notes.txt", "first\n", "text/plain")->status, 201);
    auto list = http->Get("/files");
    EXPECT_TRUE(has(list->body, "<ul id=\"files\">"));
    EXPECT_TRUE(has(list->body, "<a href=\"/files/Guide/pic.png\" class=\"file\">Guide/pic.png</a> "
                                "<span class=\"size muted\">16 bytes</span>"));
    EXPECT_TRUE(has(list->body, "<code class=\"markdown\">![pic](/files/Guide/pic.png)</code>"));
    EXPECT_TRUE(has(list->body, "<form class=\"inline\" method=\"post\" action=\"/delete-file/notes.txt\">"));
    EXPECT_EQ(http->Get("/api/files")->body, "[{\"name\":\"Guide/pic.png\",\"size\":16},{\"name\":\"notes.txt\",\"size\":6}]");
    EXPECT_EQ(http->Get("/api/files?prefix=Gu")->body, "[{\"name\":\"Guide/pic.png\",\"size\":16}]");

    // PUT replaces (the address names the file); DELETE and the form delete.
    EXPECT_EQ(http->Put("/api/file/notes.txt", {{"X-Lorvan-Author", "Pia"}}, "second\n", "text/plain")->status, 204);
    EXPECT_EQ(stored("notes.txt"), "second\n");
    EXPECT_EQ(last("%an"), "Pia");
    EXPECT_EQ(http->Put("/api/file/notes.txt", {{"Origin", "http://elsewhere.example"}}, "x", "text/plain")->status, 403);
    EXPECT_EQ(http->Delete("/api/file/notes.txt")->status, 204);
    EXPECT_EQ(http->Delete("/api/file/notes.txt")->status, 404);
    auto res = post("/delete-file/Guide/pic.png", {}, "lorvan_author=" + cookie_hex("Remy"));
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/files");
    EXPECT_EQ(last("%s %an"), "Delete Guide/pic.png Remy");
    EXPECT_EQ(post("/delete-file/Guide/pic.png", {})->status, 404);
    EXPECT_EQ(http->Post("/delete-file/x.png", session(), httplib::Params{})->status, 403);
    EXPECT_EQ(http->Get("/api/files")->body, "[]");
}

TEST_F(Files, TheEditorsUploadFormAndTheMarkdownToCopy)
{
    auto editor = http->Get("/edit/Guide/Start", session());
    EXPECT_TRUE(has(editor->body, "<form id=\"upload\" class=\"upload\" method=\"post\" action=\"/files\" "
                                  "enctype=\"multipart/form-data\">"));
    EXPECT_TRUE(has(editor->body, "<input type=\"hidden\" name=\"page\" value=\"Guide/Start\">"));
    EXPECT_TRUE(has(editor->body, "<script src=\"/editor.js\" defer></script>"));
    EXPECT_FALSE(has(editor->body, "id=\"uploaded\""));
    auto after = http->Get("/edit/Guide/Start?uploaded=Guide%2Fmy%20%5Bpic%5D.png", session());
    EXPECT_TRUE(has(after->body, "<code>![my \\[pic\\]](/files/Guide/my%20%5Bpic%5D.png)</code>"))
        << after->body;
    EXPECT_FALSE(has(http->Get("/edit/Home?uploaded=..", session())->body, "id=\"uploaded\""));
}

} // namespace

// --title names the wiki in every header and <title>; the directory's name
// is the default.
TEST_F(Edits, TheWikisNameIsASetting)
{
    EXPECT_TRUE(has(http->Get("/wiki/Home")->body, "class=\"wiki-name\">wiki</a>"));
    serve_options o = options();
    o.title = "Engineering <wiki>";
    start_server(o);
    std::string page = http->Get("/wiki/Home")->body;
    EXPECT_TRUE(has(page, "<title>Welcome \xE2\x80\x93 Engineering &lt;wiki&gt;</title>")) << page;
    EXPECT_TRUE(has(page, "class=\"wiki-name\">Engineering &lt;wiki&gt;</a>"));
}
