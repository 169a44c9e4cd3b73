// The web host under load: a server on a temporary wiki with accounts, 32
// signed-in clients for a bounded time (70% page views; 20% saves of a few
// shared pages through the edit form with their base; 10% history, diff
// and search), then git is asked whether anything was lost.
//
//   lorvan_load LORVAN_COMMAND [SECONDS] [CLIENTS]
//
// Prints requests per second and p50/p99 latency per kind of request, the
// saves applied, merged and refused, and the checks; exits 1 when a save
// was lost, a refused save left something behind, a status was not one of
// those expected, git fsck complained or the server's memory grew.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// Few shared pages and many clients make saves of the same page overlap often, which is what
// brings about merges and refusals. With 32 clients and 8 accounts, four clients share each
// account.
constexpr int shared_pages = 4;
constexpr int lines_per_shared_page = 40;
constexpr int view_pages = 50;
constexpr int accounts = 8;
const char password[] = "load test password";

// `status` receives the raw wait status from pclose, not an exit code; it is 0 only when the
// command exited with 0. If the pipe can't be opened, `status` is left untouched and the result is
// empty, so callers set it beforehand.
std::string sh(const std::string &command, int *status = nullptr)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int rc = pclose(pipe);
    if (status != nullptr)
        *status = rc;
    return output;
}

// Inside single quotes the shell treats nothing as special except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string shared_title(int k)
{
    return "Shared/" + std::to_string(k);
}

std::string shared_text(int k)
{
    std::string text;
    for (int i = 0; i < lines_per_shared_page; i++)
        text += "Line " + std::to_string(i) + " of shared page " + std::to_string(k) + ".\n";
    return text;
}

std::string view_text(int n)
{
    std::string text = "# Page " + std::to_string(n) + "\n\nSome *text* with a [[Shared/1]] link, a [[Missing " +
                       std::to_string(n) + "]] link and a list:\n\n";
    for (int i = 0; i < 20; i++)
        text += "- item " + std::to_string(i) + " of the load wiki, with words to search\n";
    return text;
}

// Goes through the text once and never looks again at what it has put out, so "&amp;lt;" becomes
// "&lt;" and not "<". An ampersand that starts none of the listed entities is copied as it is.
std::string html_unescape(std::string_view text)
{
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&')
            for (const auto &[entity, c] : entities)
                if (text.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// The value of <input ... name="NAME" value="..."> or the content of
// <textarea name="NAME">...</textarea> in a page this server wrote.
std::string field_of(const std::string &html, const std::string &name)
{
    std::string textarea = "<textarea";
    size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos)
        return "";
    // Steps back from the name to the start of its tag, to tell a textarea, whose value is its
    // content, from an input, whose value is an attribute.
    size_t open = html.rfind('<', at);
    if (html.compare(open, textarea.size(), textarea) == 0) {
        size_t start = html.find('>', at) + 1;
        size_t end = html.find("</textarea>", start);
        return html_unescape(html.substr(start, end - start));
    }
    size_t tag_end = html.find('>', at);
    // The search starts at the tag's beginning, so `value` may stand before or after `name`. A hit
    // beyond the end of the tag belongs to another element, and the field then counts as empty.
    size_t value = html.find("value=\"", open);
    if (value == std::string::npos || value > tag_end)
        return "";
    value += 7;
    return html_unescape(html.substr(value, html.find('"', value) - value));
}

struct cookie_jar {
    std::map<std::string, std::string> values;
    // Needs a result that holds a response. Only the part before the first semicolon is kept, so
    // "a=1; Path=/" stores a as 1, and a later cookie of the same name replaces it.
    void take(const httplib::Result &res)
    {
        for (size_t i = 0, n = res->get_header_value_count("Set-Cookie"); i < n; i++) {
            std::string line = res->get_header_value("Set-Cookie", i);
            std::string pair = line.substr(0, line.find(';'));
            size_t equals = pair.find('=');
            if (equals != std::string::npos)
                values[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
    }
    // Cookies with an empty value are left out, so a cookie that the server has blanked is no
    // longer sent.
    httplib::Headers headers() const
    {
        std::string header;
        for (const auto &[name, value] : values)
            if (!value.empty())
                header += (header.empty() ? "" : "; ") + name + "=" + value;
        return {{"Cookie", header}};
    }
};

// `kind_count` must stay last, since it sizes the latency arrays, and `kind_names` must keep the
// same order as the values.
enum kind { view_kind, edit_kind, save_kind, history_kind, diff_kind, search_kind, kind_count };
const char *kind_names[] = {"page view", "edit form", "save", "history", "diff", "search"};

struct save_record {
    std::string title;
    std::string marker;  // the line only this save wrote
    std::string text;    // what the client sent
    int status;
    bool merged;         // 303 to "?merged=1": merged with a change made meanwhile
};

// Each client thread writes to a result of its own, so no lock is needed; main reads them after
// joining the threads.
struct client_result {
    std::vector<double> latency_ms[kind_count];
    std::vector<save_record> saves;
    std::vector<std::string> unexpected;
};

// Reads the VmRSS line of Linux's /proc status file, which is given in units of 1024 bytes. The +
// 6 skips "VmRSS:", and strtol skips the blanks after it. Gives -1 when the file or the line isn't
// there, as when the process has ended.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void run_client(int number, int port, steady::time_point deadline, client_result *result)
{
    httplib::Client http("127.0.0.1", port);
    http.set_keep_alive(true);
    http.set_read_timeout(30, 0);
    cookie_jar jar;
    // The seed depends only on the client's number, so a client draws the same random numbers in
    // every run. The timing between clients still varies.
    std::mt19937 random(static_cast<unsigned>(number * 7919 + 17));
    // Every response goes through here, both to be judged and to have its cookies stored. A false
    // result has already been noted as unexpected, which fails the whole run, so callers just skip
    // the rest of that step. It also means that `res` may hold no response at all.
    auto expect = [&](const httplib::Result &res, std::initializer_list<int> statuses, const std::string &what) {
        if (!res) {
            result->unexpected.push_back(what + ": no response (" + httplib::to_string(res.error()) + ")");
            return false;
        }
        jar.take(res);
        if (std::find(statuses.begin(), statuses.end(), res->status) == statuses.end()) {
            result->unexpected.push_back(what + ": " + std::to_string(res->status));
            return false;
        }
        return true;
    };
    // The time is noted before anyone looks at the answer, so failed requests count in the latency
    // figures and in the request totals.
    auto timed = [&](kind k, auto request) {
        auto start = steady::now();
        auto res = request();
        result->latency_ms[k].push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
        return res;
    };

    // Sign in as one of the accounts. All clients sign in at the same
    // moment from one address, so some are told to wait (429 with
    // Retry-After) and try again, as a person would.
    // The waits are longer than the server keeps an idle connection, so
    // each try has a connection of its own.
    http.set_keep_alive(false);
    bool signed_in = false;
    // Each try fetches the form again, so the token that is posted goes with the cookies now in
    // the jar. Clients 0, 8, 16 and 24 all sign in as "load0".
    for (int attempt = 0; attempt < 20 && !signed_in; attempt++) {
        auto login = http.Get("/login", jar.headers());
        if (!expect(login, {200}, "GET /login"))
            return;
        httplib::Params form = {{"name", "load" + std::to_string(number % accounts)},
                                {"password", password},
                                {"token", field_of(login->body, "token")},
                                {"next", "/"}};
        auto res = http.Post("/login", jar.headers(), form);
        if (!expect(res, {303, 429}, "POST /login"))
            return;
        signed_in = res->status == 303;
        // The wait is at least one second: a missing or unreadable Retry-After gives 0 from atoi,
        // which would otherwise use up the tries at once.
        if (!signed_in)
            std::this_thread::sleep_for(std::chrono::seconds(std::max(1, atoi(res->get_header_value("Retry-After").c_str()))));
    }
    if (!signed_in) {
        result->unexpected.push_back("POST /login: still refused after 20 tries");
        return;
    }
    http.set_keep_alive(true);

    int edits = 0;
    while (steady::now() < deadline) {
        int roll = static_cast<int>(random() % 100);
        // Rolls 0 to 69 are page views, 70 to 89 are edits and 90 to 99 are the rest. One view in
        // four, on average, goes to a shared page, so pages are also read while others are saving
        // them.
        if (roll < 70) {
            std::string path = random() % 4 == 0 ? "/wiki/" + shared_title(static_cast<int>(random() % shared_pages))
                                                  : "/wiki/Page/" + std::to_string(random() % view_pages);
            expect(timed(view_kind, [&] { return http.Get(path, jar.headers()); }), {200}, "GET " + path);
        } else if (roll < 90) {
            // An edit is two requests, the form and then the save. Another client may save between
            // them, and the `base` field taken from the form lets the server notice this.
            std::string title = shared_title(static_cast<int>(random() % shared_pages));
            auto editor = timed(edit_kind, [&] { return http.Get("/edit/" + title, jar.headers()); });
            if (!expect(editor, {200}, "GET /edit/" + title))
                continue;
            std::string text = field_of(editor->body, "text");
            std::vector<std::string> lines;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            std::string marker = "client " + std::to_string(number) + " edit " + std::to_string(++edits);
            // One line is replaced and none is added or removed, so the text keeps its line count.
            // The modulo needs at least one line, which the 40 lines of a shared page provide. Two
            // clients that pick different lines can be merged; the same line is a conflict.
            lines[random() % lines.size()] = marker;
            std::string changed;
            for (const std::string &line : lines)
                changed += line + "\n";
            // As a browser sends the edit form; the author field is a
            // forgery the server must ignore for a signed-in person.
            httplib::MultipartFormDataItems save = {{"text", changed, "", ""},
                                                    {"base", field_of(editor->body, "base"), "", ""},
                                                    {"message", marker, "", ""},
                                                    {"author", "Somebody Else <forged@example.org>", "", ""},
                                                    {"token", field_of(editor->body, "token"), "", ""}};
            auto saved = timed(save_kind, [&] { return http.Post("/edit/" + title, jar.headers(), save); });
            // 409 is a proper answer here, given when the change can't be merged. Only saves with
            // one of the two statuses are recorded, and the checks against git after the run work
            // from these records.
            if (expect(saved, {303, 409}, "POST /edit/" + title))
                result->saves.push_back({title, marker, changed, saved->status,
                                         saved->get_header_value("Location").ends_with("?merged=1")});
        } else {
            // History and diff of pages no client changes: their cost stays
            // the same through the run, so memory that grows is a leak, not
            // a longer history.
            std::string title = "Page/" + std::to_string(random() % view_pages);
            int which = static_cast<int>(random() % 3);
            if (which == 0) {
                expect(timed(history_kind, [&] { return http.Get("/history/" + title, jar.headers()); }), {200},
                       "GET /history/" + title);
            } else if (which == 1) {
                // This request only finds the two hashes for the diff, so it is not timed and does
                // not appear in the totals.
                auto listed = http.Get("/api/history/" + title, jar.headers());
                if (!expect(listed, {200}, "GET /api/history/" + title))
                    continue;
                // With the last argument false a parse error gives a discarded value and no
                // exception. Such a value is not an array, so the next check catches it.
                auto commits = nlohmann::json::parse(listed->body, nullptr, false);
                if (!commits.is_array() || commits.size() < 2) {
                    result->unexpected.push_back("GET /api/history/" + title + ": fewer than two commits");
                    continue;
                }
                // The last entry in the list is used as the older side and the first as the newer,
                // so the diff spans all the revisions listed.
                std::string path = "/diff/" + title + "?from=" + commits[commits.size() - 1].value("hash", "") +
                                   "&to=" + commits[0].value("hash", "");
                expect(timed(diff_kind, [&] { return http.Get(path, jar.headers()); }), {200}, "GET " + path);
            } else {
                std::string path = "/search?q=items+" + std::to_string(random() % 20);
                expect(timed(search_kind, [&] { return http.Get(path, jar.headers()); }), {200}, "GET " + path);
            }
        }
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: lorvan_load LORVAN_COMMAND [SECONDS] [CLIENTS]\n");
        return 2;
    }
    std::string lorvan = argv[1];
    int seconds = argc > 2 ? atoi(argv[2]) : 30;
    int clients = argc > 3 ? atoi(argv[3]) : 32;
    // Writing to a connection that the server has closed would otherwise end the whole program.
    // The write now fails with an error, which is counted as a request without a response.
    signal(SIGPIPE, SIG_IGN);

    char dir_template[] = "/tmp/lorvan-load-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string root = dir + "/wiki";
    std::string cmd = quote(lorvan) + " --wiki " + quote(root) + " ";
    int status = 0;
    sh(cmd + "init >/dev/null", &status);
    for (int k = 0; k < shared_pages; k++) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the command reads it.
        std::ofstream(dir + "/text") << shared_text(k);
        sh(cmd + "save " + quote(shared_title(k)) + " " + quote(dir + "/text"), &status);
    }
    // Three revisions of each page that is viewed, for history and diff
    // pages whose size stays the same through the run.
    for (int revision = 0; revision < 3; revision++)
        for (int n = 0; n < view_pages; n++) {
            // The revisions end in no plus sign, one and two, so each save changes the page and
            // makes a commit of its own. The diff requests rely on there being at least two.
            std::ofstream(dir + "/text") << view_text(n) << std::string(static_cast<size_t>(revision), '+') << "\n";
            sh(cmd + "save Page/" + std::to_string(n) + " " + quote(dir + "/text"), &status);
        }
    for (int a = 0; a < accounts; a++)
        sh("echo " + quote(password) + " | " + cmd + "user add load" + std::to_string(a) + " --email load" +
           std::to_string(a) + "@example.org");

    // The server's standard output comes back through this pipe, because its first line is the
    // only place where the port can be learned: it is told to listen on port 0, which lets the
    // system pick a free one.
    int out[2];
    if (pipe(out) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0) {
        dup2(out[1], STDOUT_FILENO);
        // Its log (background maintenance) goes to a file, out of the figures.
        int log = open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0)
            dup2(log, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        // LOAD_THREADS sets the server's worker count (default: its own).
        const char *threads = getenv("LOAD_THREADS");
        if (threads != nullptr)
            execl(lorvan.c_str(), lorvan.c_str(), "--wiki", root.c_str(), "serve", "--listen", "127.0.0.1:0",
                  "--threads", threads, static_cast<char *>(nullptr));
        else
            execl(lorvan.c_str(), lorvan.c_str(), "--wiki", root.c_str(), "serve", "--listen", "127.0.0.1:0",
                  static_cast<char *>(nullptr));
        // Reached only when execl has failed. _exit ends the child without flushing the output
        // buffers it copied from the parent or running its exit handlers.
        _exit(127);
    }
    // The parent must close its copy of the write end. Otherwise the read below would wait for
    // ever if the server died before printing a line, since the pipe would never report its end.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    // "Serving DIR at http://127.0.0.1:PORT/ (access: MODE)"
    size_t url = line.find(" at http://");
    size_t at = url == std::string::npos ? url : line.find(':', url + 11);
    int port = at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
    if (port <= 0) {
        fprintf(stderr, "the server did not start: %s\n", line.c_str());
        return 1;
    }

    auto start = steady::now();
    auto deadline = start + std::chrono::seconds(seconds);
    // Given its full size before any thread starts, since the threads hold pointers to its
    // elements and growing the vector would move them.
    std::vector<client_result> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back(run_client, i, port, deadline, &results[static_cast<size_t>(i)]);
    // The server's resident memory, sampled through the run.
    std::vector<std::pair<double, long>> memory;
    while (steady::now() < deadline) {
        memory.emplace_back(std::chrono::duration<double>(steady::now() - start).count(), resident_kib(server));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (auto &t : threads)
        t.join();
    // Taken after the joins, so it includes the requests still running at the deadline. The rates
    // divide by this time and not by the seconds asked for.
    double elapsed = std::chrono::duration<double>(steady::now() - start).count();
    // The server is stopped and waited for before git is asked anything, so the history and fsck
    // are read from a repository that it no longer writes to.
    kill(server, SIGTERM);
    int server_status = 0;
    waitpid(server, &server_status, 0);

    client_result all;
    for (auto &r : results) {
        for (int k = 0; k < kind_count; k++)
            all.latency_ms[k].insert(all.latency_ms[k].end(), r.latency_ms[k].begin(), r.latency_ms[k].end());
        all.saves.insert(all.saves.end(), r.saves.begin(), r.saves.end());
        all.unexpected.insert(all.unexpected.end(), r.unexpected.begin(), r.unexpected.end());
    }

    // Every revision of each shared page, from git.
    std::string git = "git -C " + quote(root) + " ";
    std::map<std::string, std::vector<std::string>> revisions;
    std::map<std::string, std::string> authors;
    for (int k = 0; k < shared_pages; k++) {
        std::string path = "pages/" + shared_title(k) + ".wiki";
        // Fetches the full text of every commit that touched the page, since a save may since have
        // been overwritten by later ones and be found only in an older revision.
        std::istringstream hashes(sh(git + "log --format=%H -- " + quote(path)));
        for (std::string hash; std::getline(hashes, hash);)
            revisions[shared_title(k)].push_back(sh(git + "show " + hash + ":" + quote(path)));
    }
    std::string all_authors = sh(git + "log --format=%an%x09%ae");
    // A save answered 303 must be in the history: as sent, or, when the
    // server said it merged it, with its own line in the merged text. A 409
    // must have left its line nowhere.
    size_t applied = 0, merged = 0, refused = 0, lost = 0, left_behind = 0;
    // A plain 303 needs a revision equal to the text sent, character for character. A merged save
    // also contains someone else's change, so its full text can't be expected and its marker line
    // is enough.
    for (const save_record &s : all.saves) {
        const auto &texts = revisions[s.title];
        bool exact = std::find(texts.begin(), texts.end(), s.text) != texts.end();
        // The newline after the marker matters: "client 3 edit 1" is also the beginning of "client
        // 3 edit 10", which would make a lost save look present.
        bool marker = std::any_of(texts.begin(), texts.end(),
                                  [&](const std::string &t) { return t.find(s.marker + "\n") != std::string::npos; });
        if (s.status == 303 && !s.merged) {
            exact ? applied++ : lost++;
        } else if (s.status == 303) {
            marker ? merged++ : lost++;
        } else {
            refused++;
            if (marker)
                left_behind++;
        }
    }
    // Each save sends a made-up author, so finding that address anywhere in the log means that the
    // server took the form's word over the signed-in account.
    bool forged = all_authors.find("forged@example.org") != std::string::npos;
    int fsck_status = 0;
    std::string fsck = sh(git + "fsck --no-progress 2>&1", &fsck_status);

    // Memory across the second half: the sample at half time against the
    // largest one after it.
    long half = -1, later_max = -1;
    // The first sample from half time on is the baseline, so growth while the server warms up
    // doesn't count. From 40000 KiB the limit is 41024, as 1024 is more than the 2% of 800; from
    // 100000 KiB it is 102000. With no sample in the second half both stay -1 and no growth is
    // reported.
    for (const auto &[t, kib] : memory) {
        if (t >= elapsed / 2 && half < 0)
            half = kib;
        else if (t >= elapsed / 2)
            later_max = std::max(later_max, kib);
    }
    // Allocators round; growth below 2% and 1 MiB is no growth.
    bool memory_grew = half > 0 && later_max > half + std::max(1024L, half / 50);

    size_t total = 0;
    for (int k = 0; k < kind_count; k++)
        total += all.latency_ms[k].size();
    printf("%d clients, %.1f s, %zu requests, %.0f requests/s\n\n", clients, elapsed, total,
           static_cast<double>(total) / elapsed);
    printf("| kind | requests | per second | p50 ms | p99 ms |\n|---|---:|---:|---:|---:|\n");
    for (int k = 0; k < kind_count; k++)
        printf("| %s | %zu | %.0f | %.2f | %.2f |\n", kind_names[k], all.latency_ms[k].size(),
               static_cast<double>(all.latency_ms[k].size()) / elapsed, percentile(all.latency_ms[k], 0.5),
               percentile(all.latency_ms[k], 0.99));
    printf("\nsaves: %zu answered 303 (%zu saved as sent, %zu merged with another change), %zu refused with 409\n",
           applied + merged, applied, merged, refused);
    printf("lost saves: %zu; refused saves that left text behind: %zu; unexpected statuses: %zu\n", lost,
           left_behind, all.unexpected.size());
    printf("changes credited to the form's author field: %s\n", forged ? "some (wrong)" : "none");
    printf("git fsck: %s\n", fsck_status == 0 && fsck.find("error") == std::string::npos ? "clean" : fsck.c_str());
    printf("server resident memory: %ld KiB at half time, at most %ld KiB after%s\n", half, later_max,
           memory_grew ? " (grew)" : "");
    // Samples are about 250 ms apart, so every eighth gives one line for roughly each two seconds.
    if (getenv("LOAD_MEMORY") != nullptr)
        for (size_t i = 0; i < memory.size(); i += 8)
            printf("memory at %.0f s: %ld KiB\n", memory[i].first, memory[i].second);
    printf("server exit status: %d\n", WIFEXITED(server_status) ? WEXITSTATUS(server_status) : -1);
    // At most ten are printed, to keep the report short, but the verdict below looks at all of
    // them.
    for (size_t i = 0; i < all.unexpected.size() && i < 10; i++)
        printf("unexpected: %s\n", all.unexpected[i].c_str());

    // The log has to be shown before the next step removes the temporary directory it is in.
    if (server_status != 0)
        printf("the server's log:\n%s", sh("tail -n 20 " + quote(dir + "/server.log")).c_str());
    sh("rm -rf " + quote(dir));
    // Refused and merged saves are normal outcomes and don't fail the run. The server must also
    // have exited by itself with 0 after SIGTERM; being killed by the signal counts as a failure.
    bool ok = lost == 0 && left_behind == 0 && all.unexpected.empty() && !forged && fsck_status == 0 &&
              !memory_grew && WIFEXITED(server_status) && WEXITSTATUS(server_status) == 0;
    return ok ? 0 : 1;
}
