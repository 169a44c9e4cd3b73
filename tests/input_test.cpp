// Bad input: every byte in titles, the longest titles, absolute-looking
// titles, odd roots, revisions, authors and messages. Each operation
// succeeds or fails with its documented message, and nothing outside the
// wiki's root changes.
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sys/wait.h>

namespace {

using fixture::wiki_test;

// The message a failed run of the real git with `args` leaves, as the
// library words it.
std::string git_failure(const std::string &root, const std::vector<std::string> &args)
{
    // The command goes through the shell with stderr joined to stdout, and the text is built from
    // the exit status and all that was printed. The repository must still be in the state in which
    // the library's own run failed, or git answers differently, so a caller that resets does so
    // afterwards.
    std::string command = "git -C " + fixture::quote(root) + " --literal-pathspecs";
    for (const auto &arg : args)
        command += " " + fixture::quote(arg);
    int status = 0;
    std::string output = fixture::sh(command + " 2>&1", &status);
    return "git command failed (exit code " + std::to_string(WEXITSTATUS(status)) + "): " + output;
}

std::string relative_path(const std::string &title)
{
    char path[REL_PATH_SIZE];
    relative_page_path(path, title.c_str());
    return path;
}

// Puts two snapshots of everything beside the wiki around each test: SetUp stores one after the
// first save, and TearDown takes another and compares them. A test gets the check by using this
// fixture; it only has to raise tried for the printed count.
struct input_test : wiki_test {
    std::string outside_before;
    int tried = 0;
    std::string outside() const
    {
        // The wiki's root is pruned and each other entry below tmp.path is printed with its size
        // and modification time, so a file that is created, removed, resized or touched alters the
        // text. Sorting keeps find's directory order from mattering.
        return fixture::sh("find " + fixture::quote(tmp.path) + " -path " + fixture::quote(root) +
                           " -prune -o -printf '%p %s %T@\\n' | sort");
    }
    void SetUp() override
    {
        wiki_test::SetUp();
        // The save gives the repository a commit, so HEAD resolves in later lookups. The snapshot
        // comes after it so that whatever setting up leaves beside the root does not count as a
        // change.
        save("Home", "home");
        outside_before = outside();
    }
    void TearDown() override
    {
        EXPECT_EQ(outside(), outside_before) << "something outside the wiki changed";
        std::cout << "[ inputs   ] " << tried << " bad inputs tried\n";
        wiki_test::TearDown();
    }

    // Saves, reads back, lists and deletes one title; checks each result.
    void round_trip(const std::string &title)
    {
        tried++;
        SCOPED_TRACE(::testing::PrintToString(title));
        int saved = lorvan_save_page(wiki, title.c_str(), "text", nullptr, nullptr);
        std::string message = lorvan_last_error();
        if (saved != 0) {
            EXPECT_EQ(saved, -1);
            char absolute[ABS_PATH_SIZE] = "";
            absolute_page_path(absolute, root.c_str(), title.c_str());
            // The whole array is built for any refused save, so git add runs again here even when
            // the message turns out to be "Invalid title".
            const std::string documented[] = {"Invalid title", "Failed to open file for writing: " + std::string(absolute),
                                              "Failed to write content to: " + std::string(absolute),
                                              git_failure(root, {"add", relative_path(title)})};
            EXPECT_NE(std::find(std::begin(documented), std::end(documented), message), std::end(documented))
                << message;
        }
        const char *page = lorvan_get_page(wiki, title.c_str());
        if (saved == 0) {
            EXPECT_STREQ(page, "text") << lorvan_last_error();
        } else if (page == nullptr) {
            std::string read_message = lorvan_last_error();
            EXPECT_TRUE(read_message == "Page not found: " + title ||
                        read_message == "Invalid parameters to lorvan_get_page")
                << read_message;
        }
        EXPECT_TRUE(nlohmann::json::accept(lorvan_get_history_json(wiki, title.c_str())));
        EXPECT_TRUE(nlohmann::json::accept(lorvan_list_pages_json(wiki, nullptr)));
        const char *revision = lorvan_get_revision(wiki, title.c_str(), "HEAD");
        if (revision == nullptr) {
            std::string revision_message = lorvan_last_error();
            EXPECT_TRUE(revision_message == "Invalid parameters to lorvan_get_revision" ||
                        revision_message == git_failure(root, {"show", "HEAD:" + relative_path(title)}))
                << revision_message;
        }
        // Deleting ends the round trip, so a saved title does not stay in the listings of the next
        // one. A failure is accepted only as a refusal of the parameters.
        int removed = lorvan_delete_page(wiki, title.c_str(), nullptr, nullptr);
        if (removed != 0) {
            EXPECT_STREQ(lorvan_last_error(), "Invalid parameters to lorvan_delete_page");
        }
    }
};

// Every byte value from 0x01 to 0xFF, alone and inside a title, in eight
// ranges that run side by side.
struct every_byte : input_test, ::testing::WithParamInterface<int> {};

TEST_P(every_byte, InATitle)
{
    // Parameter 0 covers bytes 1 to 32 and parameter 7 covers 225 to 255, where the second loop
    // condition stops before 256. Byte 0 is left out because it would end the C string.
    int first = 1 + GetParam() * 32;
    for (int byte = first; byte < first + 32 && byte <= 0xff; byte++) {
        std::string c(1, static_cast<char>(byte));
        round_trip(c);
        std::string title = "a" + c + "b";
        round_trip(title);
        // A backslash in a path is listed as a slash, so "a\b" would not appear under its own
        // title. round_trip has already tried both separators.
        if (c == "/" || c == "\\") {
            continue;
        }
        // A control character or a lone byte that is not UTF-8 could not be
        // named again (in a URL, in a listing); every other page is listed
        // under its own title.
        if (byte < 0x20 || byte >= 0x7f) {
            EXPECT_EQ(lorvan_save_page(wiki, title.c_str(), "listed", nullptr, nullptr), -1) << byte;
            EXPECT_STREQ(lorvan_last_error(), "Invalid title");
            continue;
        }
        ASSERT_EQ(lorvan_save_page(wiki, title.c_str(), "listed", nullptr, nullptr), 0) << lorvan_last_error();
        auto pages = nlohmann::json::parse(lorvan_list_pages_json(wiki, title.c_str()));
        EXPECT_EQ(pages, nlohmann::json::array({title})) << byte;
        ASSERT_EQ(lorvan_delete_page(wiki, title.c_str(), nullptr, nullptr), 0);
    }
    EXPECT_TRUE(nlohmann::json::accept(lorvan_get_recent_changes_json(wiki, 0)));
    EXPECT_TRUE(nlohmann::json::accept(lorvan_get_history_json(wiki, nullptr)));
    // Porcelain status prints a line for each staged, changed or untracked path, so an empty
    // answer shows that neither the refused saves nor the deletes left anything behind.
    EXPECT_EQ(git("status --porcelain"), "");
}

INSTANTIATE_TEST_SUITE_P(Ranges, every_byte, ::testing::Range(0, 8));

TEST_F(input_test, LongestTitlesAndAbsoluteLookingOnes)
{
    // Components of at most 250 bytes, up to the longest path that fits.
    std::string longest;
    // The 12 bytes are "pages/" (6), ".wiki" (5) and the terminating zero (1). A turn adds 251
    // bytes only while at least one byte remains for the last component, so the title never ends
    // in a slash.
    while (longest.size() + 251 < REL_PATH_SIZE - 12)
        longest += std::string(250, 'L') + "/";
    longest += std::string(REL_PATH_SIZE - 12 - longest.size(), 'E');
    round_trip(longest);
    EXPECT_EQ(lorvan_save_page(wiki, longest.c_str(), "long", nullptr, nullptr), 0) << lorvan_last_error();
    EXPECT_EQ(lorvan_save_page(wiki, (longest + "E").c_str(), "long", nullptr, nullptr), -1);
    EXPECT_STREQ(lorvan_last_error(), "Invalid title");
    for (const char *title : {"/etc/passwd", "\\etc\\passwd", "//server/share/x", "C:\\Windows\\x", "~/x", "$HOME",
                              "`id`", "$(id)", "-rf", "--help", ".git/config", "./x", "x/./y", ".", "a/"}) {
        round_trip(title);
    }
    // A title of ".git/config" that escaped the pages directory would show up as this file inside
    // the repository's own directory.
    EXPECT_FALSE(fixture::exists(root + "/.git/config.wiki"));
}

TEST_F(input_test, RevisionsAuthorsAndMessages)
{
    save("Home", "second");
    for (const char *revision : {"HEAD:x", "HEAD~1..HEAD", "@{1}", "-x", "--all", "HEAD^{tree}", ":/Update",
                                 "HEAD~100", "refs/heads/../../x", "HEAD\nHEAD", " "}) {
        tried++;
        SCOPED_TRACE(revision);
        // Git would read a leading dash as an option, so those revisions must be refused as
        // parameters. The others go to git, and a failure must carry the words of the same git
        // show.
        bool refused = revision[0] == '-';
        const char *text = lorvan_get_revision(wiki, "Home", revision);
        if (text == nullptr) {
            EXPECT_EQ(lorvan_last_error(), refused ? "Invalid parameters to lorvan_get_revision"
                                                   : git_failure(root, {"show", std::string(revision) + ":pages/Home.wiki"}));
        }
        lorvan_get_diff(wiki, "Home", revision, "HEAD");
        int rolled = lorvan_rollback(wiki, "Home", revision, nullptr);
        if (rolled != 0) {
            EXPECT_EQ(lorvan_last_error(), refused ? "Invalid parameters to lorvan_rollback"
                                                   : git_failure(root, {"show", std::string(revision) + ":pages/Home.wiki"}));
        }
        // A rollback that worked has moved HEAD; the reset drops only what is uncommitted before
        // the next revision is tried.
        git("reset -q --hard");
    }
    const char *const texts[] = {"line one\nline two", "\"quoted\"", "<angle>", "a<b", "a>b", "Ann <ann@x>\nEvil <e@x>",
                                 "tab\there", "caf\xc3\xa9", "\xff\xfe"};
    int n = 0;
    for (const char *text : texts) {
        tried++;
        SCOPED_TRACE(text);
        // The counter makes each content new, so every save has a change to commit and cannot fail
        // for want of one.
        std::string content = "content " + std::to_string(n++);
        int saved = lorvan_save_page(wiki, "Home", content.c_str(), text, text);
        if (saved != 0) {
            // The commit refused the author: the same run of git says why.
            std::string message = lorvan_last_error();
            char author[AUTHOR_SIZE];
            format_author(text, author);
            // Repeating the commit gives the same refusal only while the change is still staged,
            // so the reset has to come after it.
            EXPECT_EQ(message, git_failure(root, {"commit", "-m", text, "--author", author}));
            git("reset -q --hard");
            continue;
        }
        // git keeps a UTF-8 message as it was given.
        if (text[0] != '\xff') {
            EXPECT_EQ(git("log -1 --format=%B"), std::string(text) + "\n\n");
        }
        EXPECT_TRUE(nlohmann::json::accept(lorvan_get_history_json(wiki, "Home")));
        EXPECT_TRUE(nlohmann::json::accept(lorvan_get_recent_changes_json(wiki, 1)));
    }
}

TEST(Inputs, RootsWithBlanksQuotesAndOtherBytes)
{
    fixture::temp_dir tmp;
    // The names hold characters that a shell, git's path quoting or JSON treats specially. Each is
    // joined to tmp.path first, so even "-dash" does not begin the path.
    for (const char *name : {"wi ki", "\"quoted\" 'too'", "caf\xc3\xa9 \xff", "-dash", "back\\slash", "$x `y`"}) {
        SCOPED_TRACE(name);
        std::string root = tmp.path + "/" + name;
        lorvan_handle *wiki = lorvan_open(root.c_str());
        ASSERT_NE(wiki, nullptr) << lorvan_last_error();
        EXPECT_STREQ(lorvan_last_error(), "");
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "one", nullptr, nullptr), 0) << lorvan_last_error();
        EXPECT_EQ(lorvan_save_page(wiki, "Home", "two", nullptr, nullptr), 0) << lorvan_last_error();
        EXPECT_STREQ(lorvan_get_page(wiki, "Home"), "two");
        EXPECT_STREQ(lorvan_get_revision(wiki, "Home", "HEAD~1"), "one");
        EXPECT_EQ(nlohmann::json::parse(lorvan_get_history_json(wiki, "Home")).size(), 2u);
        EXPECT_STREQ(lorvan_list_pages_json(wiki, nullptr), "[\"Home\"]");
        // HEAD~1 is still the first save here, so the rollback commits "one" again. Two saves, the
        // rollback and the delete make four commits that each touch Home, hence the four recent
        // changes below.
        EXPECT_EQ(lorvan_rollback(wiki, "Home", "HEAD~1", nullptr), 0) << lorvan_last_error();
        EXPECT_EQ(lorvan_delete_page(wiki, "Home", nullptr, nullptr), 0) << lorvan_last_error();
        EXPECT_EQ(nlohmann::json::parse(lorvan_get_recent_changes_json(wiki, 0)).size(), 4u);
        lorvan_close(wiki);
    }
}

} // namespace
