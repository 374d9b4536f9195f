// korvweb_test.cpp - korvweb's HTTP side against a real korvend and real sockets on 127.0.0.1 (a
// port of its own per test): the API tells what korvctl --json tells, on every page of a list,
// actions need the token and a request from korvweb's own pages, every answer carries the
// security headers, the token file is for root and the daemon's group only, an address that is
// not a loopback one needs a token, the actions act as korvctl does (hold, release, cancel,
// requeue, delete), and a task's output arrives live as server-sent events, to a request with the
// token only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "tooltest.h"

using nlohmann::json;
using testutil::Exists;
using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;
using tooltest::Result;
using tooltest::Search;

namespace {

// Fixture driving a real korvend and korvweb in one temporary directory. That directory holds the
// MAIN queue q with its .scheduled, .retry and .failed, a staging directory, the home with
// runshellcmd.sh, the journal and the token file. StartWeb fills in port and token; korvctl is run
// with the same environment as the source of the expected answers.
class WebTest : public ::testing::Test {
protected:
    TempDir dir;
    // korvend.rc gives MAIN the relative directory q, which is resolved against dir, the working
    // directory of both processes.
    std::string q = dir / "q";
    std::string output = dir / "output";
    Process daemon, web;
    // 0 until StartWeb reads the real port from korvweb's first line.
    int port = 0;
    std::string token;
    // One time for the whole test, so names from Submit differ only in job, task number and
    // optional name.
    time_t now = time(nullptr);
    // Incremented by each Submit, so each file name is distinct even for the same job.
    int taskNumber = 0;

    void SetUp() override {
        mkdir((dir / "home").c_str(), 0755);
        mkdir((dir / "stage").c_str(), 0755);
        // The empty suffix creates q itself, which has to happen before its subdirectories.
        for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
        // The daemon runs tasks through the runshellcmd.sh in its home, which must be executable.
        std::filesystem::copy_file(std::string(DIST_DIR) + "/runshellcmd.sh", dir / "home" / "runshellcmd.sh");
        chmod((dir / "home" / "runshellcmd.sh").c_str(), 0755);
        // One queue, MAIN, and a journal directory; tests that need more settings rewrite this
        // file before StartDaemon.
        WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 2 2\"\nJOURNAL_DIR=\"journal\"\n");
    }
    void TearDown() override {
        // korvweb is stopped before the daemon; each gets SIGTERM and a bounded wait.
        StopWeb();
        if (daemon.Running()) {
            daemon.Signal(SIGTERM);
            daemon.Wait(60000);
        }
    }

    // A bare "VAR" removes that variable. TZ=UTC keeps the times written by korvctl and by korvweb
    // alike, and KORVEND_CONFIG lets korvctl find korvend.rc without -c.
    std::vector<std::string> Env() const {
        return testutil::EnvWith({"KORVEND_HOME=" + (dir / "home"), "HOME=" + dir.path(), "TZ=UTC",
                                  "KORVEND_CONFIG=" + (dir / "korvend.rc"), "KORVEND_TASK_OUTPUT=" + output, "VAR"});
    }
    void StartDaemon() {
        // The wait below looks for "Korvend started" in this file, so a previous daemon's output
        // must not satisfy it.
        unlink((dir / "out").c_str());   // what an earlier daemon printed is not this one's
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, Env(), dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "out").find("Korvend started") != std::string::npos; }))
            << ReadFile(dir / "err");
    }
    // korvweb on a free port; its port from the URL it prints.
    void StartWeb(std::vector<std::string> extra = {}) {
        // Port 0 lets the system choose a free port; korvweb prints the URL it got.
        std::vector<std::string> args = {KORVWEB_BIN, "-c", "korvend.rc", "--listen", "127.0.0.1:0",
                                         "--token-file", dir / "token"};
        args.insert(args.end(), extra.begin(), extra.end());
        unlink((dir / "web.out").c_str());   // what an earlier korvweb printed is not this one's
        // Started with dir as its working directory, so "korvend.rc" and q resolve as they do for
        // the daemon.
        web.Start(args, Env(), dir / "web.out", dir / "web.err", dir.path());
        // Waits for a complete line containing "korvweb: console at" so that the port is readable
        // in full.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "web.out").find("\n", 0) != std::string::npos &&
                                          ReadFile(dir / "web.out").find("korvweb: console at") != std::string::npos; }))
            << ReadFile(dir / "web.err");
        const std::string out = ReadFile(dir / "web.out");
        const size_t colon = out.find(':', out.find("127.0.0.1"));
        port = atoi(out.c_str() + colon + 1);
        ASSERT_GT(port, 0) << out;
        // The token file ends with a line feed, which the Authorization header must not carry.
        token = ReadFile(dir / "token");
        if (!token.empty() && token.back() == '\n') token.pop_back();
    }
    void StopWeb() {
        // Does nothing when korvweb is not running, so tests may stop it before TearDown does.
        if (!web.Running()) return;
        web.Signal(SIGTERM);
        web.Wait(20000);
    }
    httplib::Client Client() const {
        // A new client for each request, on the port of the current korvweb; the 60-second read
        // timeout covers output streams that last as long as a task.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        return client;
    }
    json Get(const std::string& path, const httplib::Headers& headers = {}) {
        // Requires a response with status 200; the body is parsed without exceptions, so a body
        // that is not JSON gives a discarded value that fails the comparisons.
        auto res = Client().Get(path.c_str(), headers);
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(200, res->status) << path << "\n" << res->body;
        return json::parse(res->body, nullptr, false);
    }
    httplib::Result Post(const std::string& path, httplib::Headers headers = {}) {
        // An empty text/plain body; the raw result is returned because callers check refusals by
        // status.
        return Client().Post(path.c_str(), headers, "", "text/plain");
    }
    httplib::Headers WithToken() const {
        // The token together with korvweb's own origin, the combination that actions accept.
        return {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    }
    Result Korvctl(std::vector<std::string> args) {
        args.insert(args.begin(), KORVCTL_BIN);
        // Run in dir with the same environment, so korvctl reads the same configuration and queue
        // as the daemon.
        return tooltest::Run(args, Env(), "", dir.path());
    }
    std::vector<json> KorvctlLines(const std::vector<std::string>& args) {
        Result r = Korvctl(args);
        EXPECT_EQ(0, r.code) << r.err;
        std::vector<json> lines;
        std::istringstream in(r.out);
        // korvctl --json prints one document per line.
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
        return lines;
    }
    std::string Submit(const std::string& job, const std::string& command, const std::string& name = "") {
        const std::string stamp = tooltest::Stamp(now);
        // The name follows the pattern "0010.<stamp>.<job>.S0.T<stamp>-<n>[.<name>].R0000.sh"; the
        // optional name is placed before .R0000.
        const std::string file = "0010." + stamp + "." + job + ".S0.T" + stamp + "-" + std::to_string(++taskNumber) +
                                 (name.empty() ? "" : "." + name) + ".R0000.sh";
        // Written to stage first and then renamed into q; both lie under dir, so the task appears
        // in the queue complete and never half-written.
        WriteFile(dir / "stage" / file, command + "\n");
        EXPECT_EQ(0, rename((dir / "stage" / file).c_str(), (q + "/" + file).c_str()));
        return file;
    }
    static std::string Taken(const std::string& name) {
        // The search starts after the leading "0010.", so it finds the dot closing the stamp, and
        // "_0" goes there: "0010.<stamp>.J1.S0…" becomes "0010.<stamp>_0.J1.S0…", the name the
        // tests look for once the daemon has taken the file.
        size_t dot = name.find('.', 5);
        return name.substr(0, dot) + "_0" + name.substr(dot);
    }
    bool Held() {
        Result r = Korvctl({"status", "--json"});
        // The first queue is MAIN; a missing held field counts as not held.
        return json::parse(r.out, nullptr, false)["queues"][0].value("held", false);
    }
    std::string Journal() const {
        std::string text;
        // Every file in the journal directory, rotated ones included, so an end written before a
        // rotation is still found.
        for (const std::string& name : ListDir(dir / "journal")) text += ReadFile(dir / "journal" + "/" + name);
        return text;
    }
    // Whether the journal has the end of an attempt of `name` (with blanks as the journal writes them).
    bool Ended(std::string name) const {
        // Blanks are written into the name as the journal writes them before searching.
        for (size_t at; (at = name.find(' ')) != std::string::npos;) name.replace(at, 1, "\\x20");
        std::istringstream in(Journal());
        for (std::string line; std::getline(in, line);)
            if (line.find(" end ") != std::string::npos && line.find(" file=" + name + " ") != std::string::npos)
                return true;
        return false;
    }
};

// A path segment with every byte but letters, digits and -._~ percent-encoded.
std::string Encoded(const std::string& text) {
    // Used to put a task name containing "<", blanks, "=" and parentheses into a URL path: "<"
    // becomes "%3C" and a blank becomes "%20".
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
            continue;
        }
        char hex[4];
        // hex holds "%", two hexadecimal digits and the terminating zero.
        snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

// time and epoch give the moment each answer was made, so they differ between korvctl's status and
// korvweb's.
json WithoutClock(json status) {
    status.erase("time");
    status.erase("epoch");
    return status;
}

// The documents of status, list, show and history are korvctl's, field for field; pages of a
// list and a search by job identifier take their part of it; metrics are korvctl's families.
TEST_F(WebTest, TheApiTellsWhatKorvctlTells) {
    // The queue is held before the tasks arrive, so the daemon moves all three into .scheduled and
    // runs none of them; the lists below are then stable.
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    const std::string a = Submit("J1", "echo one"), b = Submit("J2", "echo two"),
                      c = Submit("J3", "echo three", "<img src=x onerror=alert(1)>");
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.scheduled").size() == 3; }, 20000));
    StartWeb();

    EXPECT_EQ(WithoutClock(json::parse(Korvctl({"status", "--json"}).out)), WithoutClock(Get("/api/status")));
    const std::vector<json> listed = KorvctlLines({"list", "MAIN", "--json"});
    json page = Get("/api/queues/MAIN/tasks?state=all");
    EXPECT_EQ(3, page["total"]);
    EXPECT_EQ(json(listed), page["tasks"]);
    // Offset 1 with limit 1 must return exactly korvctl's second line.
    page = Get("/api/queues/MAIN/tasks?state=scheduled&offset=1&limit=1");
    ASSERT_EQ(1u, page["tasks"].size());
    EXPECT_EQ(listed[1], page["tasks"][0]);
    page = Get("/api/queues/MAIN/tasks?search=J2");
    ASSERT_EQ(1u, page["tasks"].size()) << page;
    EXPECT_EQ(Taken(b), page["tasks"][0]["file"]);
    // The name holds "onerror" in lowercase, so the search ignores case.
    page = Get("/api/queues/MAIN/tasks?search=ONERROR");
    ASSERT_EQ(1u, page["tasks"].size()) << page;
    EXPECT_EQ(Taken(c), page["tasks"][0]["file"]);
    // Drops the leading "0010.<stamp>." and the trailing ".sh": the name field is everything
    // between them, from the job to .R0000.
    EXPECT_EQ(c.substr(c.find('.', 5) + 1, c.size() - c.find('.', 5) - 4), page["tasks"][0]["name"]);
    EXPECT_EQ(0, Get("/api/queues/MAIN/tasks?state=failed")["total"]);

    // Sent with the token, because without it the document has its output withheld (see
    // OutputNeedsTheToken).
    const json shown = Get("/api/queues/MAIN/tasks/" + Encoded(Taken(c)), WithToken());
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(KorvctlLines({"show", "MAIN", Taken(c), "--json"})[0], shown[0]);

    ASSERT_EQ(0, Korvctl({"release", "MAIN"}).code);
    // After release, all three tasks run; the history is compared only once each has its end in
    // the journal.
    ASSERT_TRUE(WaitFor([&] { return Ended(Taken(a)) && Ended(Taken(b)) && Ended(Taken(c)); }, 30000)) << Journal();
    EXPECT_EQ(json(KorvctlLines({"history", "MAIN", "--json"})), Get("/api/queues/MAIN/history"));
    EXPECT_EQ(json(KorvctlLines({"history", "MAIN", "--json", "--last", "1"})), Get("/api/queues/MAIN/history?last=1"));
    const json overview = Get("/api/overview");
    // The three runs appear in the last hour's rate, and actions is true because korvweb is not
    // read-only.
    EXPECT_EQ(3, overview["queues"][0]["rates"]["hour"]["done"]) << overview;
    EXPECT_EQ(true, overview["actions"]);
    const json chart = Get("/api/queues/MAIN/chart?span=hour");
    // The hour chart has one entry per minute; the done counts across all 60 must add up to the
    // three runs, all of type sh.
    ASSERT_EQ(60u, chart["minutes"].size());
    long done = 0;
    for (const json& minute : chart["minutes"]) done += minute["done"].get<long>();
    EXPECT_EQ(3, done);
    EXPECT_EQ(3, chart["durations"]["sh"]["count"]) << chart;

    // Metrics: korvctl's lines but for the moment they were taken.
    auto figures = [](const std::string& text) {
        // The timestamp line records the moment each metrics text was made; every other line must
        // be identical.
        std::string kept;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find("korvctl_metrics_timestamp_seconds") == std::string::npos) kept += line + "\n";
        return kept;
    };
    auto metrics = Client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(figures(Korvctl({"metrics"}).out), figures(metrics->body));
    // The exposition format's content type, with version 0.0.4.
    EXPECT_EQ(0u, metrics->get_header_value("Content-Type").find("text/plain; version=0.0.4"));

    // An unknown queue and an unknown task are both 404.
    for (const char* missing : {"/api/queues/NONE/tasks", "/api/queues/MAIN/tasks/J99"}) {
        auto res = Client().Get(missing);
        ASSERT_TRUE(res);
        EXPECT_EQ(404, res->status) << missing;
    }
    // A task name beginning with a dot is refused with 400 rather than looked up.
    auto bad = Client().Get("/api/queues/MAIN/tasks/.hidden");
    ASSERT_TRUE(bad);
    EXPECT_EQ(400, bad->status);
}

// Pages taken anywhere in a queue of every state, of names that tie on priority and time, are
// their part of korvctl's list, and a search keeps the order: only the page is put in order, so
// what comes before it must be told apart from it exactly.
TEST_F(WebTest, EveryPageIsItsPartOfKorvctlsList) {
    char name[128];
    for (int i = 0; i < 24; ++i) {
        // 24 files directly in q, using only three priorities and four values of the time's last
        // digit, with "_2" on every fifth one; i = 5 gives 0020, last digit 1, "_2" and job J35.
        // The many ties make the order rest on the rest of the name.
        snprintf(name, sizeof name, "/%04d.2024010112000%d%s.J%d.sh", (i % 3) * 10, i % 4, i % 5 ? "" : "_2", 40 - i);
        WriteFile(q + name, "true\n");
    }
    // Neither is shaped like a task; the totals must still equal korvctl's, so korvweb has to
    // treat them as korvctl does.
    WriteFile(q + "/not-a-task.txt", "x\n");
    mkdir((q + "/a-directory").c_str(), 0755);
    for (int i = 0; i < 6; ++i) {
        // Six files each in .scheduled, .retry and .failed, with priorities and times that repeat,
        // so every state has ties of its own.
        snprintf(name, sizeof name, "/.scheduled/%04d.20240101120000_0.S%d.sh", 10 - i % 2 * 10, i);
        WriteFile(q + name, "true\n");
        snprintf(name, sizeof name, "/.retry/0010.2024010112%02d00_%d.R%d.sh", 30 - i * 5 % 3, i % 3 + 1, i);
        WriteFile(q + name, "true\n");
        snprintf(name, sizeof name, "/.failed/%04d.2024010112000%d_3.F%d.sh", i % 2, 9 - i, i);
        WriteFile(q + name, "true\n");
    }
    StartWeb();
    const struct {
        const char* state;
        std::vector<std::string> list;
    } kStates[] = {{"all", {}}, {"new", {"--new"}}, {"retry", {"--retry"}}, {"failed", {"--failed"}}};
    for (const auto& state : kStates) {
        std::vector<std::string> args = {"list", "MAIN", "--json"};
        args.insert(args.end(), state.list.begin(), state.list.end());
        const std::vector<json> listed = KorvctlLines(args);
        // Page sizes of 1, 4 and 7 split the list at many different points; 1000 returns it as a
        // single page.
        for (size_t limit : {1, 4, 7, 1000}) {
            json pages = json::array();
            // The offset may land exactly on the end, asking for an empty page that must still
            // report the total.
            for (size_t offset = 0; offset <= listed.size(); offset += limit) {
                const json page = Get("/api/queues/MAIN/tasks?state=" + std::string(state.state) +
                                      "&offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
                EXPECT_EQ(listed.size(), page["total"]) << state.state;
                for (const json& task : page["tasks"]) {
                    json kept = task;
                    // These two fields are dropped because korvctl's list lines lack them; with
                    // them the pages could not equal its lines.
                    kept.erase("last_detail");
                    kept.erase("failed_epoch_ms");
                    pages.push_back(kept);
                }
            }
            // The pages joined in order must be korvctl's list, with no task lost or repeated at a
            // page boundary.
            EXPECT_EQ(json(listed), pages) << state.state << ", " << limit << " a page";
        }
    }
    const std::vector<json> all = KorvctlLines({"list", "MAIN", "--json"});
    json found = json::array();
    for (const json& task : all)
        if (task["file"].get<std::string>().find("_2.") != std::string::npos) found.push_back(task);
    // q alone has five "_2." names (i = 0, 5, 10, 15, 20), so offset 1 with limit 3 gives the
    // second to fourth matches in korvctl's order.
    const json page = Get("/api/queues/MAIN/tasks?search=_2.&offset=1&limit=3");
    EXPECT_EQ(found.size(), page["total"]);
    EXPECT_EQ(json(std::vector<json>(found.begin() + 1, found.begin() + 4)), page["tasks"]);
}

// An action needs the token, from a page of korvweb itself; one refused changes nothing.
TEST_F(WebTest, ActionsNeedTheTokenAndKorvwebsOwnPages) {
    StartDaemon();
    StartWeb();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    // Each request is missing one condition: the token itself, the Bearer scheme, a matching
    // Origin, a same-site fetch, or korvweb's own host.
    const struct {
        const char* what;
        httplib::Headers headers;
    } kRefused[] = {
        {"no token", {{"Origin", self}}},
        {"another token", {{"Authorization", "Bearer " + std::string(64, '0')}, {"Origin", self}}},
        {"the token in another scheme", {{"Authorization", "Basic " + token}}},
        {"another site's page", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}},
        {"a cross-site fetch", {{"Authorization", "Bearer " + token}, {"Sec-Fetch-Site", "cross-site"}}},
        {"another host name", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}}},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        auto res = Post("/api/queues/MAIN/hold", c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(403, res->status) << res->body;
        // Checked through korvctl, so a 403 must also leave the queue as it was.
        EXPECT_FALSE(Held());
    }
    // An action is a POST only; a GET to the same path is 404 and holds nothing.
    auto asGet = Client().Get("/api/queues/MAIN/hold");
    ASSERT_TRUE(asGet);
    EXPECT_EQ(404, asGet->status);
    EXPECT_FALSE(Held());

    auto res = Post("/api/queues/MAIN/hold", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(Held());
    // korvweb's own status shows the change that korvctl sees.
    EXPECT_TRUE(Get("/api/status")["queues"][0]["held"].get<bool>());
    res = Post("/api/queues/MAIN/release", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_FALSE(Held());
    // Without an Origin (a client that is no browser) the token is enough.
    res = Post("/api/queues/MAIN/hold", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(Held());
}

// Every answer carries the security headers: pages, scripts, the API, metrics, refusals.
TEST_F(WebTest, EveryAnswerCarriesTheSecurityHeaders) {
    StartWeb();
    // Pages, static files, the API, metrics and an unknown path (a refusal) all carry the same
    // headers.
    for (const char* path : {"/", "/queue?q=MAIN", "/task", "/charts", "/static/common.js", "/static/style.css",
                             "/api/status", "/api/overview", "/metrics", "/no-such-page"}) {
        SCOPED_TRACE(path);
        auto res = Client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_NE(std::string::npos, res->get_header_value("Content-Security-Policy").find("script-src 'self'"));
        EXPECT_NE(std::string::npos, res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"));
        EXPECT_EQ("nosniff", res->get_header_value("X-Content-Type-Options"));
        EXPECT_EQ("DENY", res->get_header_value("X-Frame-Options"));
    }
    auto page = Client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(0u, page->get_header_value("Content-Type").find("text/html"));
    // The policy allows scripts only from korvweb itself, so the page must use no inline script.
    EXPECT_EQ(std::string::npos, page->body.find("<script>")) << "no inline script";
    auto script = Client().Get("/static/common.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(0u, script->get_header_value("Content-Type").find("text/javascript"));
    // The shared script does not use innerHTML, so names such as the markup one in
    // TheApiTellsWhatKorvctlTells are never parsed as HTML.
    EXPECT_EQ(std::string::npos, script->body.find("innerHTML"));
}

// The token file: new at each start, 0640, the daemon's group; gone when korvweb stops. An
// address that is not a loopback one is refused without a token; read-only refuses actions.
TEST_F(WebTest, TheTokenFileAndTheAddressesThatNeedIt) {
    StartWeb();
    const std::string out = ReadFile(dir / "web.out");
    EXPECT_TRUE(Search(out, "^korvweb: console at http://127\\.0\\.0\\.1:[0-9]+/$")) << out;
    EXPECT_TRUE(Search(out, "^korvweb: token in " + (dir / "token") + "$")) << out;
    struct stat st;
    ASSERT_EQ(0, stat((dir / "token").c_str(), &st));
    // Only the permission bits are compared; the owner may read and write, the group may only
    // read.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    struct stat queue;
    ASSERT_EQ(0, stat(q.c_str(), &queue));
    // When the queue belongs to root, the token's group must be 0; otherwise the expected value is
    // st_gid itself and the check always holds.
    EXPECT_EQ(queue.st_uid == 0 ? 0u : st.st_gid, st.st_gid);
    // 64 lowercase hexadecimal characters.
    EXPECT_TRUE(Search(token, "^[0-9a-f]{64}$")) << token;
    const std::string first = token;
    StopWeb();
    EXPECT_FALSE(Exists(dir / "token"));
    StartWeb();
    // A restart writes a new token, so the previous one no longer matches.
    EXPECT_NE(first, token);
    StopWeb();

    const struct {
        const char* what;
        std::vector<std::string> args;
    } kRefused[] = {
        {"read-only on every address", {"--listen", "0.0.0.0:0", "--read-only"}},
        {"a token file that cannot be written", {"--listen", "0.0.0.0:0", "--token-file", dir / "none" / "token"}},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {KORVWEB_BIN, "-c", "korvend.rc", "--token-file", dir / "token"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = tooltest::Run(args, Env(), "", dir.path());
        EXPECT_EQ(1, r.code);
        EXPECT_TRUE(Search(r.err, "^korvweb: .*refusing to listen on 0\\.0\\.0\\.0 without a token")) << r.err;
        EXPECT_EQ("", r.out);
    }
    // This --listen value is a usage error, exit 2.
    Result usage = tooltest::Run({KORVWEB_BIN, "--listen", "localhost"}, Env(), "", dir.path());
    EXPECT_EQ(2, usage.code) << usage.err;

    // Read-only: no token file is written, so any Bearer value is refused, and the overview
    // reports actions as false.
    StartWeb({"--read-only"});
    EXPECT_TRUE(Search(ReadFile(dir / "web.out"), "^korvweb: read-only: no token file, actions are refused$"));
    auto res = Post("/api/queues/MAIN/hold", {{"Authorization", "Bearer x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(403, res->status);
    EXPECT_FALSE(Get("/api/overview")["actions"].get<bool>());
}

// Cancel ends a running task as korvctl's cancel does; the failed set is requeued and deleted by
// task and by match.
TEST_F(WebTest, CancelRequeueAndDeleteActAsKorvctlDoes) {
    // Rewritten before StartDaemon because the daemon reads its configuration when it starts.
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 2 2\"\nJOURNAL_DIR=\"journal\"\nKILL_GRACE_SEC=\"2\"\n");
    // One long-running task for cancel and two that fail with 125, so three tasks end up in
    // .failed.
    const std::string sleeper = Submit("J40", "sleep 120"), failing = Submit("J41", "exit 125"),
                      other = Submit("J42", "exit 125");
    StartDaemon();
    StartWeb();
    ASSERT_TRUE(WaitFor([&] { return Get("/api/queues/MAIN/tasks?state=running")["total"] == 1; }, 20000));
    // The running task, under its taken name, is the long one.
    EXPECT_EQ(Taken(sleeper), Get("/api/overview")["queues"][0]["running"][0]["file"]);
    // The cancel names the task by its job identifier; the task then ends up in .failed like the
    // two that failed on their own.
    auto res = Post("/api/queues/MAIN/tasks/J40/cancel", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(WaitFor([&] { return Exists(q + "/.failed/" + Taken(sleeper)); }, 10000)) << res->body;
    ASSERT_TRUE(WaitFor([&] { return Exists(q + "/.failed/" + Taken(failing)) && Exists(q + "/.failed/" + Taken(other)); },
                        20000));
    json failed = Get("/api/queues/MAIN/tasks?state=failed");
    ASSERT_EQ(3, failed["total"]) << failed;
    for (const json& t : failed["tasks"]) {
        if (t["file"] == Taken(failing)) {
            // The failure's detail records the exit code.
            EXPECT_EQ("exit=125", t["last_detail"]) << t;
        }
    }

    // Held through korvctl so that requeued tasks stay in q, where the test looks for them,
    // instead of running again.
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    // Requeue by file name puts the task back in q under the same taken name.
    res = Post("/api/queues/MAIN/tasks/" + Taken(failing) + "/requeue", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(Exists(q + "/" + Taken(failing)));
    // Deleting by match removes only the J42 task from the failed set; the cancelled task stays.
    res = Post("/api/queues/MAIN/failed/delete?match=J42", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_FALSE(Exists(q + "/.failed/" + Taken(other)));
    EXPECT_TRUE(Exists(q + "/.failed/" + Taken(sleeper)));
    // Without a task or match, every remaining failed task is requeued, which leaves the failed
    // set empty.
    res = Post("/api/queues/MAIN/failed/requeue", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(Exists(q + "/" + Taken(sleeper)));
    EXPECT_EQ(0, Get("/api/queues/MAIN/tasks?state=failed")["total"]);
    // A refusal of korvctl's comes back with its words.
    res = Post("/api/queues/MAIN/tasks/" + Taken(other) + "/requeue", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(409, res->status);
    EXPECT_NE(std::string::npos, res->body.find("is not in")) << res->body;
}

// A task's output arrives while it runs, as server-sent events, and the stream ends with the task.
TEST_F(WebTest, LiveOutputArrivesWhileTheTaskRuns) {
    StartDaemon();
    StartWeb();
    // Followed from before the daemon takes it: the view waits, then follows.
    const std::string task = Submit("J50", "for i in 1 2 3; do echo line$i; sleep 1; done");
    std::string stream;
    bool sawLine1BeforeLine3 = false;
    auto res = Client().Get(("/api/queues/MAIN/tasks/" + task + "/output").c_str(), WithToken(),
                            [&](const char* data, size_t length) {
                                stream.append(data, length);
                                if (stream.find("line1") != std::string::npos &&
                                    stream.find("line3") == std::string::npos)
                                    sawLine1BeforeLine3 = true;
                                // Returning true keeps the connection open; the Get returns when
                                // korvweb ends the stream after the task ends.
                                return true;
                            });
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status);
    EXPECT_EQ(0u, res->get_header_value("Content-Type").find("text/event-stream"));
    EXPECT_TRUE(sawLine1BeforeLine3) << stream;
    EXPECT_NE(std::string::npos, stream.find("event: start")) << stream;
    // Line feeds arrive as the two characters backslash and n inside the event data.
    EXPECT_NE(std::string::npos, stream.find("line3\\n")) << stream;
    EXPECT_NE(std::string::npos, stream.find("event: end")) << stream;
    // Once finished, the output of its last attempt, and the end.
    stream.clear();
    // The task has now finished, so the whole output of its last attempt arrives at once, followed
    // by an end event with "how":"finished".
    res = Client().Get(("/api/queues/MAIN/tasks/" + task + "/output").c_str(), WithToken(),
                       [&](const char* data, size_t length) {
                           stream.append(data, length);
                           return true;
                       });
    ASSERT_TRUE(res);
    EXPECT_NE(std::string::npos, stream.find("line1\\nline2\\nline3\\n")) << stream;
    EXPECT_NE(std::string::npos, stream.find("\"how\":\"finished\"")) << stream;
}

// A task's output is served with the token only: its live stream is refused (403, a JSON reason)
// without it or with another; its document is told without the output's bytes when no token is
// sent, and refused with another token. Read-only, no output is served at all. Everything else
// stays readable.
TEST_F(WebTest, OutputNeedsTheToken) {
    StartDaemon();
    StartWeb();
    // The journal names the task by its taken name once it has finished, and the show and output
    // paths use that name.
    const std::string task = Taken(Submit("J60", "echo secret-line-60"));
    ASSERT_TRUE(WaitFor([&] { return Ended(task); }, 30000)) << Journal();
    const std::string show = "/api/queues/MAIN/tasks/" + task, live = show + "/output";
    const std::string self = "http://127.0.0.1:" + std::to_string(port);

    // Returns the status, or -1 when there is no response; the body collects every chunk, so a
    // refusal's JSON can be parsed.
    auto stream = [&](const httplib::Headers& headers, std::string& body) {
        body.clear();
        auto res = Client().Get(live.c_str(), headers, [&](const char* data, size_t length) {
            body.append(data, length);
            return true;
        });
        return res ? res->status : -1;
    };
    const struct {
        const char* what;
        httplib::Headers headers;
        const char* reason;
    } kRefused[] = {
        {"no token", {{"Origin", self}}, "needs the token"},
        {"another token", {{"Authorization", "Bearer " + std::string(64, '0')}}, "needs the token"},
        {"the token in another scheme", {{"Authorization", "Basic " + token}}, "needs the token"},
    };
    std::string body;
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(403, stream(c.headers, body)) << body;
        const json refusal = json::parse(body, nullptr, false);
        EXPECT_EQ(false, refusal.value("ok", true)) << body;
        EXPECT_NE(std::string::npos, refusal.value("message", "").find(c.reason)) << body;
        EXPECT_EQ(std::string::npos, body.find("secret-line-60"));
    }
    // With the token the same stream succeeds and carries the output line.
    EXPECT_EQ(200, stream(WithToken(), body));
    EXPECT_NE(std::string::npos, body.find("secret-line-60\\n")) << body;

    // The document: korvctl's with the token; without one, all of it but the output's bytes.
    const json full = KorvctlLines({"show", "MAIN", task, "--json"})[0];
    ASSERT_TRUE(full["output"].is_object()) << full;
    EXPECT_EQ(full, Get(show, WithToken())[0]);
    // Without a token, the output's lines are empty and marked as withheld, with a reason, while
    // the path stays; setting output back to korvctl's must give korvctl's document, so nothing
    // else differs.
    json told = Get(show)[0];
    EXPECT_EQ(json::array(), told["output"]["last_lines"]) << told;
    EXPECT_EQ(true, told["output"]["withheld"]) << told;
    EXPECT_NE(std::string::npos, told["output"].value("error", "").find("needs the token")) << told;
    EXPECT_EQ(full["output"]["path"], told["output"]["path"]);
    json rest = told;
    rest["output"] = full["output"];
    EXPECT_EQ(full, rest);
    // A wrong token is refused outright, unlike a missing one, which still gets the document
    // without its output.
    auto res = Client().Get(show.c_str(), {{"Authorization", "Bearer " + std::string(64, '1')}});
    ASSERT_TRUE(res);
    EXPECT_EQ(403, res->status);
    EXPECT_EQ(std::string::npos, res->body.find("secret-line-60"));
    // What is no output stays readable without the token.
    EXPECT_EQ(task, Get("/api/queues/MAIN/history")[0]["file"]);
    EXPECT_EQ(1, Get("/api/overview")["queues"][0]["rates"]["hour"]["done"]);
    EXPECT_EQ(0, Get("/api/queues/MAIN/tasks?state=all")["total"]);

    StopWeb();
    StartWeb({"--read-only"});
    // Read-only refuses the stream whatever token is sent and names read-only as the reason, and
    // the document withholds the output for the same reason.
    EXPECT_EQ(403, stream({{"Authorization", "Bearer " + std::string(64, '0')}}, body));
    EXPECT_NE(std::string::npos, body.find("read-only")) << body;
    told = Get(show)[0];
    EXPECT_EQ(json::array(), told["output"]["last_lines"]) << told;
    EXPECT_NE(std::string::npos, told["output"].value("error", "").find("read-only")) << told;
}

// The console keeps counting across a rotation of the journal (the rates it keeps are read again
// from both files), and keeps serving across a restart of the daemon.
TEST_F(WebTest, KeepsWorkingAcrossAJournalRotationAndADaemonRestart) {
    // 4 KiB: twelve attempts rotate the journal once.
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 2 2\"\nJOURNAL_DIR=\"journal\"\nJOURNAL_MAX_KB=\"4\"\n");
    StartDaemon();
    StartWeb();
    // Submits count tasks, each with its own job taken from taskNumber, and waits until each has
    // an end in the journal; with count 0 it returns at once.
    auto runAll = [&](int count) {
        std::vector<std::string> files;
        for (int i = 0; i < count; ++i) files.push_back(Taken(Submit("J6" + std::to_string(taskNumber), "exit 0")));
        ASSERT_TRUE(WaitFor([&] {
            for (const std::string& file : files)
                if (!Ended(file)) return false;
            return true;
        }, 60000)) << Journal();
    };
    runAll(6);
    EXPECT_EQ(6, Get("/api/overview")["queues"][0]["rates"]["hour"]["done"]);
    // Six attempts do not yet fill the 4 KiB journal, so no rotated file exists.
    EXPECT_FALSE(Exists(dir / "journal" / "MAIN.journal.1"));
    runAll(6);
    ASSERT_TRUE(Exists(dir / "journal" / "MAIN.journal.1")) << "the journal rotated";
    // The done count of 12 covers attempts in the rotated file and in the current one, and the
    // history finds all 12 as well.
    EXPECT_EQ(12, Get("/api/overview")["queues"][0]["rates"]["hour"]["done"]);
    EXPECT_EQ(12u, Get("/api/queues/MAIN/history?last=100").size());

    const long before = Get("/api/status")["queues"][0]["pid"].get<long>();
    daemon.Signal(SIGTERM);
    ASSERT_NE(-1, daemon.Wait(60000));
    // With the daemon stopped, korvweb still answers and reports the queue as not served.
    EXPECT_FALSE(Get("/api/status")["queues"][0]["served"].get<bool>());
    StartDaemon();
    const json status = Get("/api/status");
    EXPECT_TRUE(status["queues"][0]["served"].get<bool>()) << status;
    // The restarted daemon has a new pid, and a hold through korvweb reaches it.
    EXPECT_NE(before, status["queues"][0]["pid"].get<long>());
    auto res = Post("/api/queues/MAIN/hold", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(200, res->status) << res->body;
    EXPECT_TRUE(Held());
    // No new tasks run, so the count must still be 12, taken from the journal rather than from the
    // daemon process.
    runAll(0);
    EXPECT_EQ(12, Get("/api/overview")["queues"][0]["rates"]["hour"]["done"]);
}

}  // namespace
