// Concurrent writers: several processes save, delete and roll back pages of
// one wiki at the same time, some on the same pages. Afterwards git itself
// shows that nothing reported as done was lost.
#include "fixture.h"

#include <map>
#include <set>
#include <sys/wait.h>

namespace {

constexpr int k_processes = 8;
constexpr int k_operations = 24;
const char *const k_shared[] = {"Shared/One", "Shared/Two", "Three"};

struct operation {
    std::string kind, title, text;
    int result;
    std::string message;
};

std::string one_line(std::string text)
{
    for (char &c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    return text;
}

// One writer: a bounded run of operations, each logged as a line
// kind TAB title TAB text TAB result TAB message.
void writer(const std::string &root, const std::string &log, const std::string &base, int id)
{
    lorvan_handle *wiki = lorvan_open(root.c_str());
    FILE *out = fopen(log.c_str(), "w");
    if (wiki == nullptr || out == nullptr)
        _exit(3);
    for (int i = 0; i < k_operations; i++) {
        std::string title = i % 3 == 0 ? "Own" + std::to_string(id) : k_shared[(id + i) % 3];
        std::string text = "writer " + std::to_string(id) + " operation " + std::to_string(i);
        std::string kind = i % 8 == 5 ? "delete" : i % 8 == 7 ? "rollback" : "save";
        int result;
        if (kind == "save") {
            result = lorvan_save_page(wiki, title.c_str(), text.c_str(), ("Writer" + std::to_string(id)).c_str(), nullptr);
        } else if (kind == "delete") {
            result = lorvan_delete_page(wiki, title.c_str(), nullptr, nullptr);
            text.clear();
        } else {
            // Back to the first text, which every shared page has at `base`.
            title = k_shared[(id + i) % 3];
            text = "initial " + title;
            result = lorvan_rollback(wiki, title.c_str(), base.c_str(), nullptr);
        }
        fprintf(out, "%s\t%s\t%s\t%d\t%s\n", kind.c_str(), title.c_str(), text.c_str(), result,
                one_line(lorvan_last_error()).c_str());
    }
    fclose(out);
    lorvan_close(wiki);
    _exit(0);
}

std::vector<operation> read_log(const std::string &path)
{
    std::vector<operation> ops;
    std::istringstream lines(fixture::read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (int i = 0; i < 4; i++) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        ops.push_back({f[0], f[1], f[2], std::stoi(f[3]), line.substr(start)});
    }
    return ops;
}

TEST(Stress, ConcurrentWritersLoseNothing)
{
    fixture::temp_dir tmp;
    std::string root = tmp.path + "/wiki";
    lorvan_handle *wiki = lorvan_open(root.c_str());
    ASSERT_NE(wiki, nullptr);
    for (const char *title : k_shared)
        ASSERT_EQ(lorvan_save_page(wiki, title, ("initial " + std::string(title)).c_str(), nullptr, nullptr), 0);
    lorvan_close(wiki);
    std::string base = fixture::git(root, "rev-parse HEAD");
    base = base.substr(0, base.find('\n'));

    std::vector<pid_t> pids;
    for (int id = 0; id < k_processes; id++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writer(root, tmp.path + "/log" + std::to_string(id), base, id);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Every text each page has had in the history.
    std::map<std::string, std::set<std::string>> history;
    std::map<std::string, bool> deleted;
    std::vector<operation> all;
    for (int id = 0; id < k_processes; id++)
        for (auto &op : read_log(tmp.path + "/log" + std::to_string(id)))
            all.push_back(op);
    std::set<std::string> titles;
    for (const auto &op : all)
        titles.insert(op.title);
    for (const auto &title : titles) {
        std::string path = "pages/" + title + ".wiki";
        std::string texts = fixture::sh("cd " + fixture::quote(root) + " && for h in $(git log --format=%H -- " + path +
                                        "); do git show $h:" + path + " 2>/dev/null; echo; done");
        std::istringstream lines(texts);
        std::string text;
        while (std::getline(lines, text))
            history[title].insert(text);
        deleted[title] = !fixture::git(root, "log --diff-filter=D --format=%H -- " + path).empty();
    }

    std::map<std::string, int> failures;
    int done = 0;
    for (const auto &op : all) {
        if (op.result != 0) {
            EXPECT_EQ(op.result, -1);
            EXPECT_FALSE(op.message.empty()) << op.kind << " " << op.title;
            failures[op.kind + ": " + op.message]++;
            continue;
        }
        done++;
        EXPECT_EQ(op.message, "") << op.kind << " " << op.title;
        if (op.kind == "delete") {
            EXPECT_TRUE(deleted[op.title] || history[op.title].empty()) << op.title;
        } else {
            EXPECT_EQ(history[op.title].count(op.text), 1u) << op.kind << " " << op.title << ": " << op.text;
        }
    }

    int fsck_status = 0;
    std::string fsck = fixture::sh("git -C " + fixture::quote(root) + " fsck --no-progress 2>&1", &fsck_status);
    EXPECT_EQ(fsck_status, 0) << fsck;
    EXPECT_EQ(fixture::sh("find " + fixture::quote(root) + " -name '.lorvan-*'"), "");
    for (const auto &title : titles) {
        std::string path = root + "/pages/" + title + ".wiki";
        if (fixture::exists(path)) {
            EXPECT_EQ(history[title].count(fixture::read_file(path)), 1u) << title;
        }
    }

    std::cout << "[ stress   ] " << k_processes << " processes, " << all.size() << " operations, " << done
              << " done, " << all.size() - static_cast<size_t>(done) << " failed\n";
    for (const auto &[message, count] : failures)
        std::cout << "[ stress   ] " << count << " x " << message << "\n";
}

} // namespace
