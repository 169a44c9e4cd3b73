#include "fixture.h"

#include <functional>

#include <nlohmann/json.hpp>

namespace {

using fixture::fake_git;
using fixture::wiki_test;
using nlohmann::json;

// Feeds one block of git output to the page list builder. The builder is given a writable buffer,
// so output is taken by value: the caller's text stays as it was and can be used again with
// another prefix. Every result must also parse as JSON, whatever the expected string says.
std::string pages_json(std::string output, const char *prefix = nullptr)
{
    strbuf sb{};
    EXPECT_EQ(build_pages_json(&sb, output.data(), prefix), 0);
    std::string text = sb.data;
    strbuf_release(&sb);
    EXPECT_TRUE(json::accept(text)) << text;
    return text;
}

// Does the same for the recent changes builder, again on a private copy of the output, which lets
// the shared worked example be passed in directly.
std::string recent_json(std::string output)
{
    strbuf sb{};
    EXPECT_EQ(build_recent_json(&sb, output.data()), 0);
    std::string text = sb.data;
    strbuf_release(&sb);
    EXPECT_TRUE(json::accept(text)) << text;
    return text;
}

TEST(PageList, WorkedExample)
{
    // Four lines give two titles: notes.txt lacks the ".wiki" ending, and "pages/.wiki" would
    // leave an empty title. The title is what stands between "pages/" and the ending,
    // subdirectories included, and the prefix is matched against that title and not against the
    // path.
    const std::string output = "pages/Home.wiki\npages/Guide/Start.wiki\npages/notes.txt\npages/.wiki\n";
    EXPECT_EQ(pages_json(output), R"(["Home","Guide/Start"])");
    EXPECT_EQ(pages_json(output, "Gu"), R"(["Guide/Start"])");
}

TEST(PageList, PathRulesAndPrefixes)
{
    // Carriage returns around a line are dropped and just one ".wiki" is removed, so "a.wiki.wiki"
    // gives "a.wiki". An empty name is kept below a directory ("Guide/"), backslashes become
    // slashes, and the second "a" stays because duplicates are not merged. Lines outside pages or
    // with another ending give nothing.
    const std::string output = "pages/a.wiki\r\npages/Guide/.wiki\r\n\rpages/a.wiki.wiki\npages/a.wiki.bak\n"
                               "\nnotes/x.wiki\npages\\Back\\Slash.wiki\r\npages/a.wiki\nwarning: something\n";
    EXPECT_EQ(pages_json(output), R"(["a","Guide/","a.wiki","Back/Slash","a"])");
    const std::pair<const char *, std::string> prefixes[] = {
        {"", R"(["a","Guide/","a.wiki","Back/Slash","a"])"},
        {"a", R"(["a","a.wiki","a"])"},
        {"a.wiki", R"(["a.wiki"])"},
        {"a.wiki.wiki", "[]"}, // longer than every title
        {"guide", "[]"},       // case-sensitive
        {"Back\\", "[]"},      // a backslash in the prefix matches nothing
        {"Back/", R"(["Back/Slash"])"},
    };
    for (const auto &[prefix, expected] : prefixes)
        EXPECT_EQ(pages_json(output, prefix), expected) << prefix;
    EXPECT_EQ(pages_json(""), "[]");
    EXPECT_EQ(pages_json("\n\n\r\n"), "[]");
}

TEST(PageList, QuotedPathsAreUnquoted)
{
    // Git puts such paths in quotes with C-style escapes; \303\251, for example, is the two bytes
    // of an accented e in octal. Unquoting has to come before backslashes are turned into slashes,
    // or the escapes themselves would be changed: the second path holds one real backslash and is
    // listed as "back/slash".
    const std::string output = "\"pages/say \\\"hi\\\".wiki\"\n\"pages/back\\\\slash.wiki\"\n"
                               "\"pages/tab\\there.wiki\"\n\"pages/caf\\303\\251.wiki\"\n";
    EXPECT_EQ(pages_json(output), "[\"say \\\"hi\\\"\",\"back/slash\",\"tab\\there\",\"caf\xc3\xa9\"]");
}

// The literals are split after each \x1f because a hex escape takes in all hex digits that follow:
// joined to "Ann" or "2024" it would swallow the first characters. The last line has no newline,
// so the end of the text must end a line too.
const char *const worked_recent =
    "commit:a1b2c3d\x1f" "Ann Example\x1f" "2024-03-02 10:15:00 +0100\x1f" "Reorganise guide\n"
    "\n"
    "M\tpages/Home.wiki\n"
    "A\tpages/Guide/Start.wiki\n"
    "commit:9f8e7d6\x1f" "Bo Sample\x1f" "2024-03-01 18:40:12 +0100\x1f" "Add notes\n"
    "\n"
    "A\tnotes.txt\n"
    "commit:e4f5a6b\x1f" "Bo Sample\x1f" "2024-03-01 09:00:00 +0100\x1f" "Update Home\n"
    "\n"
    "M\tpages/Home.wiki";

// Each changed page gives one object that repeats its commit's fields, so the first commit appears
// twice. The middle commit changed only notes.txt, which is no page, and is absent.
const char *const worked_recent_json =
    R"([{"hash":"a1b2c3d","author":"Ann Example","date":"2024-03-02 10:15:00 +0100","summary":"Reorganise guide","page":"Home"},)"
    R"({"hash":"a1b2c3d","author":"Ann Example","date":"2024-03-02 10:15:00 +0100","summary":"Reorganise guide","page":"Guide/Start"},)"
    R"({"hash":"e4f5a6b","author":"Bo Sample","date":"2024-03-01 09:00:00 +0100","summary":"Update Home","page":"Home"}])";

TEST(RecentChanges, WorkedExample)
{
    EXPECT_EQ(recent_json(worked_recent), worked_recent_json);
    std::string crlf;
    // Puts a carriage return before each newline and expects the same JSON, so none may stay in a
    // summary or a page title.
    for (const char *p = worked_recent; *p; p++) {
        if (*p == '\n')
            crlf += '\r';
        crlf += *p;
    }
    EXPECT_EQ(recent_json(crlf), worked_recent_json);
}

TEST(RecentChanges, LineRules)
{
    const std::string obj = R"({"hash":"%h","author":"%a","date":"%d","summary":"%s","page":"%p"})";
    auto object = [&](std::string h, std::string a, std::string d, std::string s, std::string p) {
        std::string o = obj;
        for (auto [key, value] : {std::pair{"%h", h}, {"%a", a}, {"%d", d}, {"%s", s}, {"%p", p}})
            o.replace(o.find(key), 2, value);
        return o;
    };
    // The new half of a rename names the old page.
    auto renamed = [](std::string o, const std::string &from) {
        return o.insert(o.size() - 1, ",\"renamed_from\":\"" + from + "\"");
    };
    struct row {
        const char *name;
        std::string output;
        std::string expected;
    };
    const row rows[] = {
        {"file line before any header", "M\tpages/a.wiki", "[" + object("", "", "", "", "a") + "]"},
        {"blanks and tabs after the tab", "commit:h\x1f" "a\x1f" "d\x1fs\nM\t  \tpages/a.wiki\nM\tpages/.wiki\nD\tpages/Guide\\Start.wiki",
         "[" + object("h", "a", "d", "s", "a") + "," + object("h", "a", "d", "s", "Guide/Start") + "]"},
        {"separator inside the summary", "commit:h\x1f" "a\x1f" "d\x1fs\x1fmore\nM\tpages/a.wiki",
         "[" + object("h", "a", "d", "s\\u001fmore", "a") + "]"},
        {"short headers overwrite only what they hold",
         "commit:h1\x1f" "a1\x1f" "d1\x1fs1\ncommit:h2\x1f" "a2\nM\tpages/x.wiki\ncommit:h3\nM\tpages/y.wiki\ncommit:h4\x1f\x1f" "d4\nM\tpages/z.wiki",
         "[" + object("h2", "a1", "d1", "s1", "x") + "," + object("h2", "a1", "d1", "s1", "y") + "," +
             object("h4", "", "d1", "s1", "z") + "]"},
        {"lines without a tab", "commit:h\x1f" "a\x1f" "d\x1fs\nfatal: oops\nM pages/a.wiki", "[]"},
        {"rename gives both pages, old first",
         "commit:h\x1f" "a\x1f" "d\x1fs\nR100\tpages/old.wiki\tpages/new.wiki\nR090\tnotes.txt\tpages/n.wiki\nC100\tpages/src.wiki\tpages/copy.wiki",
         "[" + object("h", "a", "d", "s", "old") + "," + renamed(object("h", "a", "d", "s", "new"), "old") + "," +
             object("h", "a", "d", "s", "n") + "," + object("h", "a", "d", "s", "copy") + "]"},
        {"quoted paths", "commit:h\x1f" "a\x1f" "d\x1fs\nA\t\"pages/q\\\"uote.wiki\"\nR100\t\"pages/t\\tab.wiki\"\tpages/plain.wiki",
         "[" + object("h", "a", "d", "s", "q\\\"uote") + "," + object("h", "a", "d", "s", "t\\tab") + "," +
             renamed(object("h", "a", "d", "s", "plain"), "t\\tab") + "]"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(recent_json(r.output), r.expected) << r.name;
}

TEST(RecentChanges, LongFieldsAreCutAtCharacterBoundaries)
{
    const std::string e_acute = "\xc3\xa9";
    // The 254 letters are followed by a two-byte character, so a cut after 255 bytes would keep
    // half of it; the whole character must go, which leaves 254.
    std::string author(254, 'a');
    author += e_acute + "tail"; // the 255-byte cut falls inside the character
    std::string summary;
    // The loop stops at 600 bytes, or 200 characters. The expected 510 bytes are 170 whole
    // characters, so this field too ends between characters.
    while (summary.size() < 600)
        summary += "\xe2\x82\xac"; // three-byte characters
    std::string hash(200, 'h');
    std::string output = "commit:" + hash + "\x1f" + author + "\x1f" "date\x1f" + summary + "\nM\tpages/a.wiki";
    auto parsed = json::parse(recent_json(output));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["hash"], std::string(127, 'h'));
    EXPECT_EQ(parsed[0]["author"], std::string(254, 'a'));
    EXPECT_EQ(parsed[0]["summary"].get<std::string>(), summary.substr(0, 510));
}

struct listings_test : wiki_test {};

TEST_F(listings_test, HistoryThroughAFakeGit)
{
    // The log prints the worked example's line, warnings, a blank line and
    // lines with carriage returns, each commit with its raw or name-status
    // line (the page's path at that commit, once renamed, once quoted); each
    // size lookup prints its own size. Where the raw line names the page's
    // blob, the size is looked up by it.
    fake_git git(tmp,
                 "if [ \"$5\" = log ]; then\n"
                 "printf 'warning: no separators here\\n\\n'\n"
                 "printf '5d41a2b3c4d5e6f708192a3b4c5d6e7f80910a1b\\037Wiki User\\0372024-03-05 14:22:10 +0100\\037Update Home\\n'\n"
                 "printf ':100644 100644 0000000000000000000000000000000000000000 "
                 "5d41a2b3c4d5e6f708192a3b4c5d6e7f80910a1c M\\tpages/Home.wiki\\n\\n'\n"
                 "printf '\\rbbbb\\037Ann\\037d\\037with cr\\r\\n\\r\\n'\n"
                 "printf 'R100\\tpages/Older.wiki\\tpages/Home.wiki\\r\\n\\n'\n"
                 "printf 'cccc\\037Bo\\037d\\037q\"uote\\\\ \\037 sep'\n"
                 "printf '\\nA\\t\"pages/Old \\\\\"q\\\\\".wiki\"'\n"
                 "else while IFS= read -r name; do echo \"$name\" >> " + fixture::quote(tmp.path + "/names") + "\n"
                 "case \"$name\" in 5d41*) echo '5d41a2b3c4d5e6f708192a3b4c5d6e7f80910a1b blob 12';;\n"
                 "bbbb*) echo 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb tree 7';; *) echo \"$name missing\";; esac; done; fi");
    std::string text = history_listing(wiki, "Home", 1);
    EXPECT_EQ(text,
              R"([{"hash":"5d41a2b3c4d5e6f708192a3b4c5d6e7f80910a1b","author":"Wiki User","date":"2024-03-05 14:22:10 +0100","summary":"Update Home","size":12},)"
              R"({"hash":"bbbb","author":"Ann","date":"d","summary":"with cr\r","size":7},)"
              R"({"hash":"cccc","author":"Bo","date":"d","summary":"q\"uote\\ \u001f sep","size":0}])");
    EXPECT_STREQ(lorvan_last_error(), "");
    auto runs = git.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 4, runs[0].end()),
              (std::vector<std::string>{"log", "--raw", "--no-abbrev",
                                        "--format=format:%H%x1f%an%x1f%ad%x1f%s", "--date=iso", "--",
                                        "pages/Home.wiki"}));
    EXPECT_EQ(std::vector<std::string>(runs[1].begin() + 4, runs[1].end()),
              (std::vector<std::string>{"cat-file", "--batch-check"}));
    EXPECT_EQ(fixture::read_file(tmp.path + "/names"),
              "5d41a2b3c4d5e6f708192a3b4c5d6e7f80910a1c\nbbbb:pages/Home.wiki\n"
              "cccc:pages/Old \"q\".wiki\n");
}

TEST_F(listings_test, HistoryAgainstRealGit)
{
    EXPECT_STREQ(lorvan_get_history_json(wiki, "Home"), "[]"); // no commits yet
    EXPECT_STREQ(lorvan_last_error(), "");
    save("Home", "12345", "Ann");
    save("Other", "x");
    save("Home", "1234567890", nullptr, "say \"hi\" \\ caf\xc3\xa9");
    ASSERT_EQ(lorvan_delete_page(wiki, "Home", nullptr, nullptr), 0);

    auto history = json::parse(lorvan_get_history_json(wiki, "Home"));
    // Each line is a 40-character hash and a newline, so entry i starts at i * 41; the oldest of
    // the three starts at 82.
    std::string hashes = git("log --format=%H -- pages/Home.wiki");
    ASSERT_EQ(history.size(), 3u);
    // Newest first: the delete leaves no page to measure, so its size is 0, and the two saves
    // wrote 10 and 5 bytes.
    const long sizes[] = {0, 10, 5};
    const char *summaries[] = {"Delete Home", "say \"hi\" \\ caf\xc3\xa9", "Update Home"};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(history[i]["hash"].get<std::string>(), hashes.substr(i * 41, 40));
        EXPECT_EQ(history[i]["size"], sizes[i]);
        EXPECT_EQ(history[i]["summary"], summaries[i]);
    }
    EXPECT_EQ(history[2]["author"], "Ann");
    EXPECT_EQ(history[2]["date"].get<std::string>(), git("log -1 --date=iso --format=%ad " + hashes.substr(82, 40)).substr(0, 25));

    // Without a page there is nothing to measure, so the history of the whole wiki reports size 0
    // for all four commits. An empty title means the same as a null one.
    auto whole = json::parse(lorvan_get_history_json(wiki, nullptr));
    ASSERT_EQ(whole.size(), 4u);
    for (const auto &commit : whole)
        EXPECT_EQ(commit["size"], 0);
    EXPECT_EQ(json::parse(lorvan_get_history_json(wiki, "")), whole);
    std::string from_library = lorvan_get_history_json(wiki, "Home");
    EXPECT_EQ(from_library, history_listing(wiki, "Home", 1));
}

TEST_F(listings_test, HistoryFollowsThePageThroughItsRenames)
{
    save("Draft", "1", "Ann");
    save("Other", "x");
    save("Draft", "22");
    ASSERT_EQ(lorvan_rename_page(wiki, "Draft", "Guide/Final", "Bo", nullptr), 0) << lorvan_last_error();
    save("Guide/Final", "4444");
    ASSERT_EQ(lorvan_rename_page(wiki, "Guide/Final", "Final \"quoted\"", nullptr, nullptr), 0);
    save("Final \"quoted\"", "55555");
    std::string other = lorvan_get_history_json(wiki, "Other");

    auto history = json::parse(lorvan_get_history_json(wiki, "Final \"quoted\""));
    // Every commit but Other's, each with the page's size under its name then.
    std::string hashes = git("log --format=%H");
    // The erased text is Other's hash with its newline, 41 characters, which leaves the six
    // commits that touched the page in log order.
    hashes.erase(hashes.find(git("log -1 --format=%H -- pages/Other.wiki")), 41);
    // A rename commit has the size of the text it carried over. Newest first: 5 for "55555", 4 for
    // the second rename and 4 for "4444", then 2 for the first rename, 2 for "22" and 1 for "1".
    const long sizes[] = {5, 4, 4, 2, 2, 1};
    const char *summaries[] = {"Update Final \"quoted\"", "Rename Guide/Final to Final \"quoted\"",
                               "Update Guide/Final", "Rename Draft to Guide/Final", "Update Draft", "Update Draft"};
    ASSERT_EQ(history.size(), 6u) << history.dump();
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(history[i]["hash"].get<std::string>(), hashes.substr(i * 41, 40));
        EXPECT_EQ(history[i]["size"], sizes[i]);
        EXPECT_EQ(history[i]["summary"], summaries[i]);
    }
    EXPECT_EQ(history[5]["author"], "Ann");
    EXPECT_STREQ(lorvan_last_error(), "");

    // The old name's history ends where the page left it.
    auto draft = json::parse(lorvan_get_history_json(wiki, "Draft"));
    // These are the two saves and the rename. At the rename the page no longer exists under this
    // name, so its size is 0.
    ASSERT_EQ(draft.size(), 3u);
    EXPECT_EQ(draft[0]["summary"], "Rename Draft to Guide/Final");
    EXPECT_EQ(draft[0]["size"], 0);

    // Back to its first name: the whole history again, and the old name is
    // taken up where it was left.
    ASSERT_EQ(lorvan_rename_page(wiki, "Final \"quoted\"", "Draft", nullptr, nullptr), 0);
    history = json::parse(lorvan_get_history_json(wiki, "Draft"));
    // The rename back is the seventh commit. It carries "55555" over, hence size 5 at the top, and
    // the very first save with size 1 is still reached at the end.
    ASSERT_EQ(history.size(), 7u);
    EXPECT_EQ(history[0]["size"], 5);
    EXPECT_EQ(history[6]["size"], 1);
    // A page never renamed is untouched by the others' renames.
    EXPECT_EQ(lorvan_get_history_json(wiki, "Other"), other);
    // The number of jobs may change how the sizes are fetched but not a byte of the result, even
    // when the path differs from commit to commit.
    std::string sequential = history_listing(wiki, "Draft", 1);
    EXPECT_EQ(history_listing(wiki, "Draft", 8), sequential);
}

TEST_F(listings_test, ParallelAndSequentialHistoriesAreByteIdentical)
{
    // Each save is one byte longer than the one before, so all 30 sizes differ and a size attached
    // to the wrong commit would change the text.
    for (int i = 0; i < 30; i++)
        save("Busy", std::string(static_cast<size_t>(i + 1), 'x').c_str());
    std::string sequential = history_listing(wiki, "Busy", 1);
    EXPECT_EQ(json::parse(sequential).size(), 30u);
    EXPECT_EQ(json::parse(sequential)[0]["size"], 30);
    for (size_t jobs : {2, 4, 8})
        EXPECT_EQ(history_listing(wiki, "Busy", jobs), sequential) << jobs;
}

TEST_F(listings_test, PageListAgainstRealGit)
{
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[]");
    EXPECT_STREQ(lorvan_last_error(), "");
    save("Home", "h");
    save("Guide/Start", "g");
    save("say \"hi\"", "q");
    save("caf\xc3\xa9", "c");
    // No save takes a control character; a page made by hand is listed.
    fixture::write_file(page_file("tab\there.wiki"), "t");
    fixture::write_file(page_file("Untracked.wiki"), "u");
    fixture::write_file(page_file("ignored.wiki"), "i");
    // Untracked pages are listed, but those that git's ignore rules exclude are not, so "ignored"
    // must be missing below.
    fixture::write_file(root + "/.gitignore", "pages/ignored.wiki\n");
    auto pages = json::parse(lorvan_list_pages_json(wiki, nullptr));
    std::vector<std::string> titles = pages.get<std::vector<std::string>>();
    // Sorting makes the test independent of the order in which git reports tracked and untracked
    // files. The comparison is by bytes, so "Untracked" comes before the lower-case titles.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Guide/Start", "Home", "Untracked", "caf\xc3\xa9", "say \"hi\"",
                                                "tab\there"}));
    EXPECT_STREQ(lorvan_list_pages_json(wiki, "Gu"), R"(["Guide/Start"])");
}

TEST_F(listings_test, RecentChangesAgainstRealGit)
{
    EXPECT_STREQ(lorvan_get_recent_changes_json(wiki, 0), "[]");
    save("Home", "h", "Ann");
    save("Guide/Start", "g");
    ASSERT_EQ(lorvan_delete_page(wiki, "Home", nullptr, nullptr), 0);
    // The page is moved with git directly, so the listing has to recognise the rename from git's
    // log alone.
    git("mv pages/Guide/Start.wiki pages/Moved.wiki");
    git("commit -q -m Move");

    auto recent = json::parse(lorvan_get_recent_changes_json(wiki, 0));
    std::vector<std::string> pages;
    for (const auto &change : recent)
        pages.push_back(change["page"]);
    // Four commits give five entries, newest first: the move gives the old and the new title, then
    // come the delete of Home and the two saves.
    EXPECT_EQ(pages, (std::vector<std::string>{"Guide/Start", "Moved", "Home", "Guide/Start", "Home"}));
    EXPECT_EQ(recent[0]["hash"].get<std::string>() + "\n", git("rev-parse HEAD"));
    EXPECT_EQ(recent[4]["author"], "Ann");
    // The limit counts commits and not entries: the single newest commit is the move, which gives
    // two.
    EXPECT_EQ(json::parse(lorvan_get_recent_changes_json(wiki, 1)).size(), 2u);
}

TEST_F(listings_test, LimitArgument)
{
    fake_git git(tmp, "exit 0");
    for (int limit : {0, -5, 1, 7})
        lorvan_get_recent_changes_json(wiki, limit);
    auto runs = git.runs();
    ASSERT_EQ(runs.size(), 4u);
    const char *counts[] = {"-n50", "-n50", "-n1", "-n7"};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(std::vector<std::string>(runs[i].begin() + 4, runs[i].end()),
                  (std::vector<std::string>{"log", counts[i], "--name-status", "-M",
                                            "--format=commit:%H%x1f%an%x1f%ad%x1f%s", "--date=iso"}));
}

TEST_F(listings_test, NullHandlesAndFailedGit)
{
    EXPECT_STREQ(lorvan_get_history_json(nullptr, "Home"), "[]");
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_STREQ(lorvan_list_pages_json(nullptr, nullptr), "[]");
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");
    EXPECT_STREQ(lorvan_get_recent_changes_json(nullptr, 0), "[]");
    EXPECT_STREQ(lorvan_last_error(), "Invalid handle");

    // A listing whose git fails is empty and leaves git's message.
    fake_git git(tmp, "echo 'pages/a.wiki'; echo 'commit:h\037a\037d\037s'; printf 'M\\tpages/a.wiki\\n'; exit 128");
    const std::string message = "git command failed (exit code 128): pages/a.wiki\ncommit:h\037a\037d\037s\n"
                                "M\tpages/a.wiki\n";
    EXPECT_STREQ(lorvan_get_history_json(wiki, nullptr), "[]");
    EXPECT_EQ(lorvan_last_error(), message);
    EXPECT_STREQ(lorvan_get_history_json(wiki, "Home"), "[]");
    EXPECT_EQ(lorvan_last_error(), message);
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[]");
    EXPECT_EQ(lorvan_last_error(), message);
    EXPECT_STREQ(lorvan_get_recent_changes_json(wiki, 0), "[]");
    EXPECT_EQ(lorvan_last_error(), message);
}

// A wiki with no commits yet is empty, not failing: "[]" and no message.
// One git refuses lists nothing too, but leaves git's message, through the
// same long-lived handle that listed it before.
TEST_F(listings_test, AFailingListingLeavesGitsMessageAndAnEmptyWikiNone)
{
    // Each text is read before the next call of its function releases it.
    const std::function<const char *()> listings[] = {
        [&] { return lorvan_get_history_json(wiki, nullptr); },
        [&] { return lorvan_get_history_json(wiki, "Home"); },
        [&] { return lorvan_list_pages_json(wiki, nullptr); },
        [&] { return lorvan_get_recent_changes_json(wiki, 0); },
    };
    // The four listings run before the first save, so the wiki has no commit yet and each one must
    // also leave the message empty.
    for (const auto &listing : listings) {
        EXPECT_STREQ(listing(), "[]");
        EXPECT_STREQ(lorvan_last_error(), "");
    }
    save("Home", "h");
    // A branch that names a commit the repository does not hold.
    ASSERT_EQ(git("symbolic-ref --short HEAD"), "master\n");
    fixture::write_file(root + "/.git/refs/heads/master", std::string(40, '1') + "\n");
    const std::string bad_object = "git command failed (exit code 128): fatal: bad object HEAD\n";
    EXPECT_STREQ(lorvan_get_history_json(wiki, nullptr), "[]");
    EXPECT_EQ(lorvan_last_error(), bad_object);
    EXPECT_STREQ(lorvan_get_history_json(wiki, "Home"), "[]");
    EXPECT_EQ(lorvan_last_error(), bad_object);
    EXPECT_STREQ(lorvan_get_recent_changes_json(wiki, 0), "[]");
    EXPECT_EQ(lorvan_last_error(), bad_object);
    // The page list does not need the commit that HEAD names, so it still works, and its success
    // clears the message left by the listing before it.
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), R"(["Home"])"); // read from the index alone
    EXPECT_STREQ(lorvan_last_error(), "");

    // Seven bytes are too few for an index file, so now the page list fails as well and must pass
    // on git's own words.
    fixture::write_file(root + "/.git/index", "damaged");
    EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[]");
    EXPECT_STREQ(lorvan_last_error(),
                 "git command failed (exit code 128): fatal: .git/index: index file smaller than expected\n");
}

TEST_F(listings_test, OutOfMemoryGivesTheStaticEmptyListAndAMessage)
{
    save("Home", "h");
    // Each title's control bytes take six bytes each in JSON.
    std::string many;
    // One line is 32 bytes of git output, but its title takes 122 bytes of JSON with the quotes. A
    // hundred of them turn 3200 bytes into 12301 with commas and brackets, so the JSON buffer must
    // grow well past the size of the input.
    for (int i = 0; i < 100; i++)
        many += "pages/" + std::string(20, '\x01') + ".wiki\n";
    fake_git git(tmp, "if [ \"$5\" = ls-files ]; then printf '%s' '" + many + "'; "
                 "else printf 'commit:h\\037a\\037d\\037s\\n%s' \"$(seq 200 | sed 's|.*|M\tpages/p&.wiki|')\"; fi");
    // git's output fits; the JSON outgrows it part-way: its last growth fails.
    // git's output comes in one write, so the count of allocations is fixed.
    size_t pages_allocations = fixture::count_allocations([&] { lorvan_list_pages_json(wiki, nullptr); });
    size_t recent_allocations = fixture::count_allocations([&] { lorvan_get_recent_changes_json(wiki, 0); });
    {
        // The inner block ends this object before the second one is made, so the two failures do
        // not overlap.
        fixture::failing_allocations fail(pages_allocations);
        const char *pages = lorvan_list_pages_json(wiki, nullptr);
        EXPECT_STREQ(pages, "[]");
        EXPECT_STREQ(lorvan_last_error(), "out of memory");
        // The failed list must not stay in the handle: the pointer is null, so the "[]" returned
        // above is not a buffer that the handle holds.
        EXPECT_EQ(wiki->pages_json, nullptr);
    }
    fixture::failing_allocations fail(recent_allocations);
    EXPECT_STREQ(lorvan_get_recent_changes_json(wiki, 0), "[]");
    EXPECT_STREQ(lorvan_last_error(), "out of memory");
}

TEST_F(listings_test, OutputsMatchTheirFixturesByteForByte)
{
    // git's output from tests/data/listings, through the whole runner: varied
    // paths and commits, quoting, CRLF, control bytes and bytes that are not
    // UTF-8, each larger than one read.
    const std::string data = LORVAN_TEST_DATA "/listings/";
    // Both kinds of log share $5, so the script also looks at $6: a count such as -n50 marks the
    // recent changes, and any other log is answered with the history.
    fake_git git(tmp, "case \"$5 $6\" in\n"
                      "'ls-files '*) exec cat " + fixture::quote(data + "pages.txt") + ";;\n"
                      "'log -n'*) exec cat " + fixture::quote(data + "recent.txt") + ";;\n"
                      "*) exec cat " + fixture::quote(data + "history.txt") + ";;\n"
                      "esac");
    EXPECT_EQ(lorvan_list_pages_json(wiki, nullptr), fixture::read_file(data + "pages.json"));
    EXPECT_EQ(lorvan_list_pages_json(wiki, "Guide/caf"), fixture::read_file(data + "pages-Guide-caf.json"));
    EXPECT_EQ(lorvan_get_recent_changes_json(wiki, 0), fixture::read_file(data + "recent.json"));
    EXPECT_EQ(lorvan_get_history_json(wiki, nullptr), fixture::read_file(data + "history.json"));
    EXPECT_STREQ(lorvan_last_error(), "");
}

// A page history of 654 commits, sizes missing at some, gives the bytes the
// library gave when it ran one "cat-file -s" per commit; now it takes two
// runs of git whatever the count.
TEST_F(listings_test, PageHistoryMatchesItsFixtureByteForByte)
{
    const std::string data = LORVAN_TEST_DATA "/listings/";
    // The script hands all its arguments on to sizes-git.sh, which therefore sees the same
    // subcommand and options as git would and can answer both the log and the size lookup.
    fake_git git(tmp, "exec sh " + fixture::quote(data + "sizes-git.sh") + " \"$@\"");
    EXPECT_EQ(lorvan_get_history_json(wiki, "Guide/caf"), fixture::read_file(data + "page-history.json"));
    EXPECT_STREQ(lorvan_last_error(), "");
    // One run is the log and the other the batch lookup of all sizes; a lookup per commit would
    // show up here as hundreds of runs.
    EXPECT_EQ(git.runs().size(), 2u);
}

// A path with a newline cannot be a line of the batch lookup's input: such a
// page's sizes are looked up one run per commit, with the same results.
TEST_F(listings_test, APathWithANewlineIsLookedUpCommitByCommit)
{
    const std::string title = "new\nline";
    fixture::write_file(page_file(title + ".wiki"), "one");
    // The git helper supplies the repository only for the first command of the string, so the
    // commit after && has to name it again. The page is written and committed by hand because a
    // save refuses control characters in a title.
    git("add pages && git -C " + fixture::quote(root) + " commit -q -m one");
    fixture::write_file(page_file(title + ".wiki"), "three");
    git("add pages && git -C " + fixture::quote(root) + " commit -q -m three");
    auto history = json::parse(lorvan_get_history_json(wiki, title.c_str()));
    ASSERT_EQ(history.size(), 2u);
    // The sizes are those of "three" and "one", newest first, so the separate lookups keep the
    // order of the log.
    EXPECT_EQ(history[0]["size"], 5);
    EXPECT_EQ(history[1]["size"], 3);
    EXPECT_STREQ(lorvan_last_error(), "");
}

TEST_F(listings_test, ListingsArrivingInSmallPiecesAreTheSame)
{
    // The page list and the whole-wiki history are read as git writes them:
    // pieces of 997 bytes end anywhere in a line, a quoted path or a
    // character.
    const std::string data = LORVAN_TEST_DATA "/listings/";
    // dd writes each block on its own, so the reader gets the output in pieces and has to carry an
    // unfinished line over to the next one. status=none keeps dd's transfer report off stderr.
    fake_git git(tmp, "case \"$5\" in\n"
                      "ls-files) exec dd bs=997 status=none if=" + fixture::quote(data + "pages.txt") + ";;\n"
                      "*) exec dd bs=997 status=none if=" + fixture::quote(data + "history.txt") + ";;\n"
                      "esac");
    // These are the files that the unsplit output is compared with above, so any difference here
    // comes from where the pieces end.
    EXPECT_EQ(lorvan_list_pages_json(wiki, nullptr), fixture::read_file(data + "pages.json"));
    EXPECT_EQ(lorvan_list_pages_json(wiki, "Guide/caf"), fixture::read_file(data + "pages-Guide-caf.json"));
    EXPECT_EQ(lorvan_get_history_json(wiki, nullptr), fixture::read_file(data + "history.json"));
    EXPECT_STREQ(lorvan_last_error(), "");
}

} // namespace
