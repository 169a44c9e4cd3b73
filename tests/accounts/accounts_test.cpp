// The users file, password hashes and checks, HTTP Basic credentials.
#include "../fixture.h"

#include "accounts.h"

#include <dirent.h>

namespace {

using fixture::read_file;
using fixture::write_file;

// Runs on a fresh wiki from the base fixture and adds the path of its users file, plus helpers to
// build an account with a real hash and to list what lies in the meta folder.
struct accounts_test : fixture::wiki_test {
    std::string users;
    void SetUp() override
    {
        // The base set-up runs first, so that what it prepares is in place before the users path
        // is derived from `root`.
        fixture::wiki_test::SetUp();
        users = default_users_path(root);
    }
    // Builds an account whose hash comes from the real hashing function. A failed hash is reported
    // but does not stop the caller, since EXPECT cannot end a test from a helper that returns a
    // value. Two calls with one password give different hashes.
    account make(const std::string &name, const std::string &email, const std::string &password)
    {
        account person{name, email, ""};
        EXPECT_TRUE(hash_password(password, &person.hash));
        return person;
    }
    // Names in the wiki's meta folder, which must already exist. Those beginning with a dot are
    // left out, and with them the "." and ".." entries.
    std::vector<std::string> meta_entries() const
    {
        std::vector<std::string> names;
        DIR *dir = opendir((root + "/meta").c_str());
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
        // readdir() promises no order, and the result is compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(accounts, ValuesThatCannotBeStored)
{
    struct row {
        std::string (*check)(std::string_view);
        std::string value;
        std::string problem;
    } rows[] = {
        {account_name_problem, "ann", ""},
        {account_name_problem, "Ann Lee", ""},
        {account_name_problem, "Zoë", ""},
        {account_name_problem, "", "a name cannot be empty"},
        {account_name_problem, std::string(65, 'a'), "a name can have at most 64 bytes"},
        {account_name_problem, "ann:x", "a name cannot contain ':'"},
        {account_name_problem, "Eve <boss@example.org>", "a name cannot contain '<'"},
        {account_name_problem, "ann\tx", "a name cannot contain control characters"},
        {account_name_problem, "ann\nx", "a name cannot contain control characters"},
        {account_name_problem, " ann", "a name cannot begin or end with a space"},
        {account_name_problem, "\xc0\xaf", "a name must be UTF-8"},
        {account_email_problem, "", ""},
        {account_email_problem, "ann@example.org", ""},
        {account_email_problem, "ann", "an address looks like name@example.org"},
        {account_email_problem, "ann@", "an address looks like name@example.org"},
        {account_email_problem, "a>b@example.org", "an address cannot contain spaces, '<' or '>'"},
        {account_email_problem, "a@b\r\nX: y", "an address must be UTF-8 text without control characters"},
        {password_problem, "eight ch", ""},
        {password_problem, "seven c", "a password needs at least 8 characters"},
        {password_problem, std::string(1025, 'p'), "a password can have at most 1024 bytes"},
        {password_problem, std::string("pass\0word", 9), "a password cannot contain a NUL byte"},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.check(r.value), r.problem) << r.value;
}

TEST_F(accounts_test, FileRoundTripModeAndNoLeftovers)
{
    std::vector<account> none;
    std::string error;
    ASSERT_TRUE(read_accounts(users, &none, &error)) << error;
    EXPECT_TRUE(none.empty());

    std::vector<account> written = {make("ann", "ann@example.org", "correct horse"), make("Bo Li", "", "battery staple")};
    ASSERT_TRUE(write_accounts(users, written, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(meta_entries(), std::vector<std::string>{"users"});

    std::string text = read_file(users);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
    EXPECT_EQ(text.rfind("ann\tann@example.org\t$argon2id$", 0), 0u) << text;

    std::vector<account> read;
    ASSERT_TRUE(read_accounts(users, &read, &error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].name, "Bo Li");
    EXPECT_EQ(read[1].email, "");
    EXPECT_EQ(read[1].hash, written[1].hash);
    EXPECT_EQ(account_author(read[0]), "ann <ann@example.org>");
    EXPECT_EQ(account_author(read[1]), "Bo Li");
}

TEST_F(accounts_test, MalformedFilesAreRefusedWithTheirLine)
{
    std::string hash = make("x", "", "password").hash;
    struct row {
        std::string text;
        std::string error;
    } rows[] = {
        {"ann\t\tnot-a-hash\n", ":1: not an account line"},
        {"ann\t\t" + hash + "\nann\t\t" + hash + "\n", ":2: a second account named ann"},
        {"ann\t\t" + hash + "\nbo\n", ":2: not an account line"},
        {"a:b\t\t" + hash + "\n", ":1: not an account line"},
        {"ann\t\t" + hash + "\textra\n", ":1: not an account line"},
    };
    for (const row &r : rows) {
        write_file(users, r.text);
        std::vector<account> read;
        std::string error;
        EXPECT_FALSE(read_accounts(users, &read, &error));
        EXPECT_EQ(error, users + r.error);
        // Read leniently, the same line is skipped and named, the rest kept.
        std::vector<std::string> bad;
        ASSERT_TRUE(read_accounts(users, &read, &error, &bad));
        ASSERT_EQ(bad.size(), 1u) << r.text;
        EXPECT_EQ(bad[0], users + r.error);
        EXPECT_EQ(read.size(), static_cast<size_t>(std::count(r.text.begin(), r.text.end(), '\n') - 1));
    }
}

TEST_F(accounts_test, GitNeverRecordsTheUsersFile)
{
    std::string error;
    ASSERT_TRUE(write_accounts(users, {make("ann", "", "password")}, &error)) << error;
    write_file(users + ".lock", "");
    ASSERT_TRUE(keep_out_of_git(root, users, &error)) << error;
    ASSERT_TRUE(keep_out_of_git(root, users, &error)) << error;
    std::string exclude = read_file(root + "/.git/info/exclude");
    EXPECT_EQ(exclude.find("/meta/users\n"), exclude.rfind("/meta/users\n")) << "written once: " << exclude;

    save("Home", "hello");
    git("add -A");
    EXPECT_EQ(git("status --porcelain --ignored=no"), "");
    EXPECT_EQ(git("ls-files"), "pages/Home.wiki\n");
    EXPECT_EQ(std::string(lorvan_list_pages_json(wiki, nullptr)), "[\"Home\"]");

    EXPECT_FALSE(keep_out_of_git(root, root + "/pages/users", &error));
    EXPECT_EQ(error, "the users file cannot be kept in the wiki's pages directory");
    // A file outside the wiki is no concern of the wiki's git.
    EXPECT_TRUE(keep_out_of_git(root, tmp.path + "/users", &error)) << error;
}

TEST_F(accounts_test, PasswordChecks)
{
    std::vector<account> accounts = {make("ann", "", "correct horse"), make("bo", "", "battery staple")};
    const account *found = check_password(accounts, "ann", "correct horse");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "ann");
    EXPECT_EQ(check_password(accounts, "ann", "battery staple"), nullptr);
    EXPECT_EQ(check_password(accounts, "ann", "correct horsE"), nullptr);
    EXPECT_EQ(check_password(accounts, "ann", ""), nullptr);
    EXPECT_EQ(check_password(accounts, "Ann", "correct horse"), nullptr);
    EXPECT_EQ(check_password(accounts, "nobody", "correct horse"), nullptr);
    EXPECT_EQ(check_password({}, "ann", "correct horse"), nullptr);
    // Each hash has its own salt.
    EXPECT_NE(make("c", "", "same password").hash, make("d", "", "same password").hash);
}

TEST(accounts, BasicAuthorizationHeaders)
{
    struct row {
        std::string header;
        bool valid;
        std::string name, password;
    } rows[] = {
        {"Basic YW5uOmNvcnJlY3QgaG9yc2U=", true, "ann", "correct horse"},
        {"basic YW5uOmNvcnJlY3QgaG9yc2U=", true, "ann", "correct horse"},
        {"Basic YW5uOmE6Yg==", true, "ann", "a:b"},  // ann:a:b
        {"Basic YW5uOg==", true, "ann", ""},          // ann:
        {"Basic OmFubg==", false, "", ""},            // :ann
        {"Basic YW5u", false, "", ""},                // ann (no colon)
        {"Basic YW5uOmNvcnJlY3QgaG9yc2U", false, "", ""},
        {"Basic YW5u*mNvcnJlY3Q=", false, "", ""},
        {"Basic ", false, "", ""},
        {"Basic", false, "", ""},
        {"Bearer YW5uOmNvcnJlY3QgaG9yc2U=", false, "", ""},
        {"BasicYW5uOmNvcnJlY3QgaG9yc2U=", false, "", ""},
        {"Basic " + std::string(4000, 'A'), false, "", ""},
    };
    for (const row &r : rows) {
        auto parsed = parse_basic_authorization(r.header);
        ASSERT_EQ(parsed.has_value(), r.valid) << r.header;
        if (parsed) {
            EXPECT_EQ(parsed->name, r.name);
            EXPECT_EQ(parsed->password, r.password);
        }
    }
}

TEST_F(accounts_test, ABookFollowsTheFile)
{
    account_book book;
    std::string error;
    ASSERT_TRUE(open_account_book(book, users, &error)) << error;
    EXPECT_TRUE(account_book_empty(book));

    account ann = make("ann", "ann@example.org", "correct horse");
    ASSERT_TRUE(write_accounts(users, {ann}, &error)) << error;
    EXPECT_FALSE(account_book_empty(book));
    ASSERT_TRUE(check_account_password(book, "ann", "correct horse"));
    EXPECT_EQ(find_account(book, "ann")->email, "ann@example.org");

    // A file with a bad line keeps all the accounts last read (a new
    // account on a good line comes with the file's next good state), and
    // says why once.
    std::vector<std::string> reported;
    book.report = [&](const std::string &problem) { reported.push_back(problem); };
    account cy = make("cy", "", "cy password");
    write_file(users, read_file(users) + "garbage\n" + cy.name + "\t\t" + cy.hash + "\n");
    EXPECT_TRUE(find_account(book, "ann"));
    EXPECT_FALSE(find_account(book, "cy"));
    EXPECT_EQ(book.last_problem, users + ":2: not an account line");
    EXPECT_EQ(reported, std::vector<std::string>{users + ":2: not an account line"});

    account bo = make("bo", "", "battery staple");
    ASSERT_TRUE(write_accounts(users, {bo}, &error)) << error;
    EXPECT_FALSE(find_account(book, "ann"));
    EXPECT_FALSE(check_account_password(book, "ann", "correct horse"));
    EXPECT_TRUE(check_account_password(book, "bo", "battery staple"));
    EXPECT_EQ(book.last_problem, "");

    ASSERT_EQ(unlink(users.c_str()), 0);
    EXPECT_TRUE(account_book_empty(book));
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(accounts_test, ABookOpenedOnABadLineStartsWithTheGoodOnes)
{
    account ann = make("ann", "", "correct horse");
    write_file(users, "ann\t\t" + ann.hash + "\nnot an account\n");
    account_book book;
    std::string error;
    ASSERT_TRUE(open_account_book(book, users, &error)) << error;
    EXPECT_TRUE(check_account_password(book, "ann", "correct horse"));
    EXPECT_EQ(book.start_problems, std::vector<std::string>{users + ":2: not an account line"});
    EXPECT_EQ(book.last_problem, "");

    // An unreadable file is still refused.
    ASSERT_EQ(unlink(users.c_str()), 0);
    ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
    account_book other;
    EXPECT_FALSE(open_account_book(other, users, &error));
}

} // namespace
