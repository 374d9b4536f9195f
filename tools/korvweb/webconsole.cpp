// webconsole.cpp - korvweb's routes (see webconsole.h).
#include "webconsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ctlutil.h"
#include "documents.h"
#include "journalreader.h"
#include "queuejournal.h"
#include "runningattempts.h"
#include "showfollow.h"
#include "taskhandle.h"
#include "topview.h"
#include "webactions.h"
#include "webassets.h"
#include "webfigures.h"
#include "webtoken.h"

namespace {

using httplib::Request;
using httplib::Response;

// limit is clamped to this: asking for 5000 gives 1000.
constexpr size_t kPageLimit = 1000;          // tasks in one page of a queue, at most
// 1200 failed tasks become three korvctl runs, of 500, 500 and 200 names.
constexpr size_t kNamesPerRun = 500;         // task names given to one korvctl run
// How long a live view sleeps between steps while it looks or follows.
constexpr auto kLivePoll = std::chrono::milliseconds(250);
constexpr auto kLookEvery = std::chrono::seconds(2);   // a view whose task waits looks for it this often

// One server-sent event; its data is JSON, which holds a task's line feeds escaped.
std::string EventText(const std::string& event, const Json& data) {
    return "event: " + event + "\ndata: " + JsonLine(data) + "\n\n";
}

// no-store keeps a browser from showing a stale answer; the body is one JSON line ending in a line
// feed.
void SendJson(Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(JsonLine(body) + "\n", "application/json");
}

void SendProblem(Response& res, int status, const std::string& message) {
    Json body;
    body["ok"] = false;
    PutText(body, "message", message);
    SendJson(res, body, status);
}

bool LoopbackName(const std::string& host) {
    if (host == "localhost") return true;
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
    struct in6_addr address6;
    return inet_pton(AF_INET6, host.c_str(), &address6) == 1 && IN6_IS_ADDR_LOOPBACK(&address6);
}

// The host part of a Host header: "127.0.0.1:8470" -> "127.0.0.1", "[::1]:8470" -> "::1".
std::string HostPart(const std::string& header) {
    // A bracket without its closing ] gives an empty host, which LoopbackName refuses; a header
    // without a colon is returned whole.
    if (!header.empty() && header[0] == '[') {
        const size_t end = header.find(']');
        return end == std::string::npos ? "" : header.substr(1, end - 1);
    }
    return header.substr(0, header.find(':'));
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened gives empty text, which the chart script's route answers with
    // 404.
    return in ? text.str() : "";
}

}  // namespace

// The routes capture this, so Impl holds the server and everything its handlers share; rates is
// used both by the sampler's thread and by the request threads.
struct WebConsole::Impl {
    ConsoleSettings settings;
    httplib::Server server;
    std::string chartScript;
    std::atomic<bool> stopping{false};    // live views end when korvweb stops
    RateCache rates;
    bool ratesRead = false;   // the sampler's thread only
    std::unique_ptr<DepthSampler> sampler;

    // Each sampler keeps one day of samples: a period of 60 seconds gives 86400 / 60 = 1440; a
    // period of 0 or less counts as 1, giving 86400.
    explicit Impl(ConsoleSettings s) : settings(std::move(s)) {
        chartScript = ReadWhole(settings.chartScript);
        Routes();
        sampler = std::make_unique<DepthSampler>(
            [this] {
                if (!ratesRead) ReadRatesIn();
                ratesRead = true;
                return DepthSample();
            },
            settings.samplePeriodSeconds, static_cast<size_t>(86400 / std::max(1, settings.samplePeriodSeconds)));
    }

    // The configuration as it is now; false (answered) when it cannot be read.
    bool Load(Context& ctx, Response& res) {
        // The configuration is read again for every request, so a changed file is seen without a
        // restart; an unreadable one answers 503.
        ctx.configPath = settings.configPath;
        ctx.home = settings.home;
        std::string error;
        if (!ReadQueueConfig(ctx.configPath, ctx.home, ctx.queues, error)) {
            SendProblem(res, 503, error);
            return false;
        }
        return true;
    }

    // The configured queue of that name; false (answered) when there is none.
    bool Queue(const Context& ctx, const std::string& name, QueueConfig& queue, Response& res) {
        // The first queue with that name wins and is copied into queue; the 404 shows the name in
        // printable form.
        for (const QueueConfig& q : ctx.queues)
            if (q.name == name) {
                queue = q;
                return true;
            }
        SendProblem(res, 404, "no queue named " + Printable(name) + " in " + ctx.configPath);
        return false;
    }

    // The last hour of every journal, read into the rates once at start (on the sampler's thread):
    // the first overview then reads only what the journals gained since.
    void ReadRatesIn() {
        Context ctx;
        std::string error;
        ctx.configPath = settings.configPath;
        ctx.home = settings.home;
        // When the configuration cannot be read the rates stay unread; RecentRates is called here
        // only to fill them, its result is not kept.
        if (!ReadQueueConfig(ctx.configPath, ctx.home, ctx.queues, error)) return;
        for (const QueueConfig& queue : ctx.queues) {
            std::string note;
            const std::string path = QueueJournalFile(ctx, queue, note);
            rates.RecentRates(path, NowMs(), note);
        }
    }

    // The counts of every queue, as korvctl top counts them: without an entry kept per file.
    Json DepthSample() {
        Context ctx;
        std::string error;
        Json sample;
        const int64_t nowMs = NowMs();
        sample["epoch_ms"] = nowMs;
        Json queues = Json::object();
        // All queues share one nowMs; queues whose directory is absent are left out, and an
        // unreadable configuration gives a sample with no queues.
        if (ReadQueueConfig(settings.configPath, settings.home, ctx.queues, error)) {
            for (const QueueConfig& queue : ctx.queues) {
                const TopQueue top = CollectTopQueue(queue, nullptr, "", nowMs);
                if (!top.present) continue;
                Json counts;
                // kTopStateNames names the four counted states by index 0 to 3.
                for (int state = 0; state < 4; ++state) counts[kTopStateNames[state]] = top.states[state].count;
                queues[queue.name] = counts;
            }
        }
        sample["queues"] = queues;
        return sample;
    }

    // The attempts running now in the queue, from its journal alone.
    Json RunningNow(const Context& ctx, const QueueConfig& queue) {
        std::string note, error;
        const int64_t nowMs = NowMs();
        Json running = Json::array();
        // A journal that cannot be read gives whatever AttemptsRunningNow returns with its error,
        // and the error is not reported here.
        for (const RunningAttempt& attempt : AttemptsRunningNow(QueueJournalFile(ctx, queue, note), error)) {
            Json one;
            PutText(one, "file", attempt.file);
            TaskHandle parsed;
            std::string problem;
            // name is null when the attempt's file is no task handle, or one without a name.
            if (ParseTaskHandle(attempt.file, parsed, problem) && parsed.hasName) PutText(one, "name", parsed.name);
            else one["name"] = nullptr;
            PutText(one, "kind", attempt.kind);
            PutText(one, "slot", attempt.slot);
            one["started_epoch_ms"] = attempt.startedMs;
            // Clamped at 0, so a start time ahead of this clock gives 0 rather than a negative
            // time.
            one["running_ms"] = nowMs > attempt.startedMs ? nowMs - attempt.startedMs : 0;
            running.push_back(one);
        }
        return running;
    }

    void Overview(const Request&, Response& res) {
        Context ctx;
        if (!Load(ctx, res)) return;
        std::vector<std::string> problems;
        Json document = StatusDocument(ctx, problems);
        const int64_t nowMs = NowMs();
        // Relies on the status document listing queues in the order of ctx.queues: the i-th entry
        // gets the i-th queue's running attempts, rates and journal note.
        for (size_t i = 0; i < ctx.queues.size(); ++i) {
            Json& q = document["queues"][i];
            q["running"] = RunningNow(ctx, ctx.queues[i]);
            std::string note;
            const std::string path = QueueJournalFile(ctx, ctx.queues[i], note);
            q["rates"] = rates.RecentRates(path, nowMs, note);
            if (note.empty()) q["journal_note"] = nullptr;
            else PutText(q, "journal_note", note);
        }
        // Tells the page whether actions can be accepted at all: true only when a token is set.
        document["actions"] = !settings.token.empty();
        SendJson(res, document);
    }

    void Status(const Request&, Response& res) {
        Context ctx;
        if (!Load(ctx, res)) return;
        std::vector<std::string> problems;
        SendJson(res, StatusDocument(ctx, problems));
    }

    void Metrics(const Request&, Response& res) {
        Context ctx;
        if (!Load(ctx, res)) return;
        std::vector<std::string> problems;
        bool failed;
        const std::string text = MetricsText(ctx, problems, failed);
        res.set_header("Cache-Control", "no-store");
        res.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    }

    // Which task files `search` finds: those of a job identifier, or those whose name holds the
    // text (letters of either case); every one without a search.
    static std::function<bool(const char*)> SearchFilter(const std::string& search) {
        // A null filter keeps every file.
        if (search.empty()) return nullptr;
        TaskHandle handle;
        std::string problem;
        // A search that parses as a handle with a job keeps only exact matches of that handle.
        if (ParseTaskHandle(search, handle, problem) && handle.job)
            return [handle](const char* file) { return MatchHandle(handle, file) == HandleMatch::Exact; };
        auto lower = [](std::string text) {
            std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
            return text;
        };
        // The search is lowered once and each file per call, so the search Build keeps a file
        // named nightly-build-3.
        return [lower, wanted = lower(search)](const char* file) {
            return lower(file).find(wanted) != std::string::npos;
        };
    }

    // The last failure of each failed task of `page` (its detail and when), from the journal's end.
    static void AddLastFailures(const std::string& journalPath, Json& page) {
        std::set<std::string> wanted;
        for (const Json& task : page)
            if (task.value("state", "") == "failed") wanted.insert(task.value("file", ""));
        if (wanted.empty() || journalPath.empty()) return;
        std::map<std::string, JournalRecord> found;
        JournalBackward journal(journalPath);
        // Reading backwards, the first end-to-failed record of a file is its latest; the scan
        // stops once every wanted file is found, or at the journal's start.
        for (JournalRecord r; found.size() < wanted.size() && journal.Next(r);) {
            if (r.event != "end" || r.Get("to") != "failed") continue;
            const std::string file = r.Get("file");
            if (wanted.count(file) && !found.count(file)) found[file] = r;
        }
        for (Json& task : page) {
            auto at = found.find(task.value("file", ""));
            // A failed task with no such record gets no last_detail or failed_epoch_ms.
            if (at == found.end()) continue;
            if (at->second.detail.empty()) task["last_detail"] = nullptr;
            else PutText(task, "last_detail", at->second.detail);
            task["failed_epoch_ms"] = at->second.timeMs;
        }
    }

    void Tasks(const Request& req, Response& res) {
        Context ctx;
        QueueConfig queue;
        if (!Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res)) return;
        const std::string state = req.get_param_value("state");
        std::set<TaskState> states;
        bool runningOnly = false;
        // new lists rejected tasks too; running lists scheduled tasks narrowed by runningOnly;
        // empty or all lists every state, and anything else answers 400.
        if (state == "new") states = {TaskState::New, TaskState::Rejected};
        else if (state == "scheduled") states = {TaskState::Scheduled};
        else if (state == "running") {
            states = {TaskState::Scheduled};
            runningOnly = true;
        } else if (state == "retry") states = {TaskState::Retry};
        else if (state == "failed") states = {TaskState::Failed};
        else if (state.empty() || state == "all")
            states = {TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry, TaskState::Failed};
        else return SendProblem(res, 400, "state is new, scheduled, running, retry, failed or all");
        // atol gives 0 for text that is no number. offset below 0 becomes 0; limit defaults to 100
        // and is kept within 1 to 1000, so limit=0 gives 1 and limit=5000 gives 1000.
        const size_t offset = static_cast<size_t>(std::max(0L, atol(req.get_param_value("offset").c_str())));
        long limitAsked = req.has_param("limit") ? atol(req.get_param_value("limit").c_str()) : 100;
        const size_t limit = std::min(kPageLimit, static_cast<size_t>(std::max(1L, limitAsked)));

        ListPage asked;
        asked.states = states;
        asked.keep = SearchFilter(req.get_param_value("search"));
        asked.runningOnly = runningOnly;
        asked.offset = offset;
        asked.limit = limit;
        std::vector<Json> lines;
        size_t total = 0;
        std::string problem, error;
        // A listing error answers 503; problem is only a note about the journal, returned as
        // journal_note.
        if (!ListDocuments(ctx, queue, asked, lines, total, problem, error))
            return SendProblem(res, 503, Printable(error));
        Json page = Json::array();
        for (Json& line : lines) page.push_back(std::move(line));
        std::string note;
        // Only the failed view carries each task's last failure.
        if (state == "failed") AddLastFailures(QueueJournalFile(ctx, queue, note), page);
        Json body;
        PutText(body, "queue", queue.name);
        body["total"] = total;
        body["offset"] = offset;
        body["limit"] = limit;
        body["tasks"] = page;
        if (problem.empty()) body["journal_note"] = nullptr;
        else PutText(body, "journal_note", problem);
        SendJson(res, body);
    }

    void History(const Request& req, Response& res) {
        Context ctx;
        QueueConfig queue;
        if (!Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res)) return;
        // last defaults to 20 and is capped at 10000; 0, a negative number or text (read as 0)
        // answers 400.
        long last = req.has_param("last") ? atol(req.get_param_value("last").c_str()) : 20;
        if (last <= 0) return SendProblem(res, 400, "last needs a positive number");
        std::string note;
        Json body = Json::array();
        for (Json& line : HistoryDocuments(ctx, queue, req.get_param_value("result"),
                                           static_cast<size_t>(std::min(last, 10000L)), note))
            body.push_back(std::move(line));
        SendJson(res, body);
    }

    bool Handle(const std::string& text, TaskHandle& handle, Response& res) {
        std::string problem;
        if (ParseTaskHandle(text, handle, problem)) return true;
        // The refusal quotes the refused text as a JSON string.
        SendProblem(res, 400, "refusing " + JsonString(text) + ": " + problem);
        return false;
    }

    // Whether the request may read a task's output: korvweb cannot tell who is at the other end
    // of a connection, and a producer may read only their own tasks' output, so the output needs
    // the token, as actions do. Without it the request is refused (403) when `refuse`.
    bool OutputAllowed(const Request& req, Response& res, bool refuse) {
        std::string refusal;
        // Three outcomes: no token configured, a header that does not carry the token, or allowed.
        if (settings.token.empty()) refusal = "korvweb runs read-only: it serves no task's output";
        else if (!BearerMatches(req.get_header_value("Authorization"), settings.token))
            refusal = "a task's output needs the token (Authorization: Bearer <token>)";
        if (refusal.empty()) return true;
        if (refuse) SendProblem(res, 403, refusal);
        return false;
    }

    // A task's document without the bytes of its output: where it is, and why it is not shown.
    void WithholdOutput(Json& task) {
        Json& output = task["output"];
        // Only an output object is changed: its last lines, in either form, are replaced by an
        // empty array, the reason and the withheld mark.
        if (!output.is_object()) return;
        output.erase("last_lines");
        output.erase("last_lines_b64");
        output["last_lines"] = Json::array();
        output["error"] = settings.token.empty() ? "korvweb runs read-only: it serves no task's output"
                                                 : "the output needs the token";
        output["withheld"] = true;
    }

    void Show(const Request& req, Response& res) {
        Context ctx;
        QueueConfig queue;
        TaskHandle handle;
        if (!Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res) || !Handle(req.matches[2], handle, res)) return;
        // Without a token the task is told without its output; a token that is not korvweb's is refused.
        const bool withOutput = OutputAllowed(req, res, req.has_header("Authorization"));
        // A wrong token was already answered with 403; with no Authorization header nothing was
        // sent, and the task is shown without its output.
        if (!withOutput && req.has_header("Authorization")) return;
        std::vector<Json> tasks = ShowDocuments(ctx, queue, handle);
        if (!withOutput)
            for (Json& task : tasks) WithholdOutput(task);
        // The output is withheld before the emptiness check; an empty list means the handle is
        // neither a file in the queue's directory nor in its journal.
        if (tasks.empty())
            return SendProblem(res, 404, Printable(handle.text) + " is neither in " + Printable(queue.directory) +
                                             " nor in its journal");
        Json body = Json::array();
        for (Json& task : tasks) body.push_back(std::move(task));
        SendJson(res, body);
    }

    void Chart(const Request& req, Response& res) {
        Context ctx;
        QueueConfig queue;
        if (!Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res)) return;
        const std::string span = req.get_param_value("span");
        // An empty span is the hour: 60 is passed for the hour and 1440 for the day.
        if (!span.empty() && span != "hour" && span != "day") return SendProblem(res, 400, "span is hour or day");
        std::string note;
        const std::string path = QueueJournalFile(ctx, queue, note);
        Json body = JournalChart(path, span == "day" ? 1440 : 60, NowMs(), note);
        PutText(body, "queue", queue.name);
        if (note.empty()) body["journal_note"] = nullptr;
        else PutText(body, "journal_note", note);
        SendJson(res, body);
    }

    // Defined after LiveView, which it builds.
    void Live(const Request& req, Response& res);

    // Actions: the token in the Authorization header, and a request that comes from a page of
    // korvweb itself (Origin, when the browser sends one, is korvweb's; Sec-Fetch-Site same-origin).
    bool Allowed(const Request& req, Response& res) {
        if (settings.token.empty()) {
            SendProblem(res, 403, "korvweb runs read-only: it has no token");
            return false;
        }
        if (!BearerMatches(req.get_header_value("Authorization"), settings.token)) {
            SendProblem(res, 403, "an action needs the token (Authorization: Bearer <token>)");
            return false;
        }
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            SendProblem(res, 403, "an action must come from korvweb's own pages");
            return false;
        }
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none") {
            SendProblem(res, 403, "an action must come from korvweb's own pages");
            return false;
        }
        return true;
    }

    void Act(const Request& req, Response& res, const std::string& verb, const std::vector<std::string>& operands) {
        // hold on queue mail with a home set runs korvctl -c <config> -H <home> hold -- mail;
        // cancel, requeue and delete add --yes before the --, and operands always follow --.
        std::vector<std::string> args = {"-c", settings.configPath};
        if (!settings.home.empty()) args.insert(args.end(), {"-H", settings.home});
        args.push_back(verb);
        if (verb != "hold" && verb != "release") args.push_back("--yes");
        args.push_back("--");
        args.insert(args.end(), operands.begin(), operands.end());
        const ActionResult result = RunProgram(settings.korvctl, args);
        // Each action is logged to standard error with the client's address, the operands in
        // printable form and korvctl's exit code.
        std::string line = "korvweb: " + req.remote_addr + " " + verb;
        for (const std::string& operand : operands) line += " " + Printable(operand);
        line += ": exit " + std::to_string(result.exitCode) + "\n";
        fputs(line.c_str(), stderr);
        Json body;
        body["ok"] = result.exitCode == 0;
        body["exit"] = result.exitCode;
        // A failure's message is korvctl's standard error followed by its standard output.
        PutText(body, "message", result.exitCode == 0 ? result.out : result.err + result.out);
        // Exit 0 answers 200, exit 2 answers 400, and any other, including -1 when korvctl could
        // not be run or did not exit, answers 409.
        SendJson(res, body, result.exitCode == 0 ? 200 : result.exitCode == 2 ? 400 : 409);
    }

    void QueueAction(const Request& req, Response& res, const std::string& verb) {
        Context ctx;
        QueueConfig queue;
        // The token and origin are checked before the configuration is read, so a refused request
        // reads nothing.
        if (!Allowed(req, res) || !Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res)) return;
        Act(req, res, verb, {queue.name});
    }

    void TaskAction(const Request& req, Response& res, const std::string& verb) {
        Context ctx;
        QueueConfig queue;
        TaskHandle handle;
        if (!Allowed(req, res) || !Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res) ||
            !Handle(req.matches[2], handle, res))
            return;
        Act(req, res, verb, {queue.name, handle.text});
    }

    // requeue or delete every failed task that `match` finds (every one without it).
    void FailedAction(const Request& req, Response& res, const std::string& verb) {
        Context ctx;
        QueueConfig queue;
        if (!Allowed(req, res) || !Load(ctx, res) || !Queue(ctx, req.matches[1], queue, res)) return;
        // The failed tasks come from the queue's directory, filtered as a search would filter
        // them; a directory that cannot be listed answers 503.
        QueueList failed = ListQueue(queue.directory, {TaskState::Failed}, SearchFilter(req.get_param_value("match")));
        if (!failed.present) return SendProblem(res, 503, Printable(failed.error));
        std::vector<std::string> names;
        for (const TaskList::Task& task : failed.list.tasks) names.push_back(task.file);
        // With nothing to act on, korvctl is not run and the answer still reads as a success.
        if (names.empty()) {
            Json body;
            body["ok"] = true;
            body["exit"] = 0;
            body["message"] = "no failed task matches";
            return SendJson(res, body);
        }
        // In runs of a bounded number of names; the first that fails answers.
        for (size_t from = 0; from < names.size(); from += kNamesPerRun) {
            std::vector<std::string> operands = {queue.name};
            operands.insert(operands.end(), names.begin() + static_cast<long>(from),
                            names.begin() + static_cast<long>(std::min(names.size(), from + kNamesPerRun)));
            Act(req, res, verb, operands);
            // A run that did not answer 200 stops the rest, leaving earlier runs' changes made;
            // after the last run the response holds only that run's answer.
            if (res.status != 200 || from + kNamesPerRun >= names.size()) return;
        }
    }

    // An unknown asset answers 404 with no body.
    void Asset(Response& res, const std::string& name) {
        const WebAsset* asset = FindAsset(name);
        if (!asset) {
            res.status = 404;
            return;
        }
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    }

    void Routes() {
        // Sent with every response: scripts, styles and connections only from korvweb itself, no
        // framing and no referrer.
        server.set_default_headers({
            {"Content-Security-Policy",
             "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
             "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
        });
        // Enough threads for live views beside the pages' own requests.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server.set_pre_routing_handler([this](const Request& req, Response& res) {
            // Behind a loopback address only loopback names are answered, so a page of another site
            // cannot reach korvweb through a name of its own that resolves to 127.0.0.1.
            if (settings.loopback && !LoopbackName(HostPart(req.get_header_value("Host")))) {
                SendProblem(res, 403, "korvweb answers to loopback host names only");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // What an answer on a large queue took goes back to the system once it is built.
        server.set_post_routing_handler([](const Request& req, Response&) {
            // Pages and static files are not followed by a trim.
            if (req.path.rfind("/api/", 0) == 0 || req.path == "/metrics") malloc_trim(0);
        });
        server.Get("/", [this](const Request&, Response& res) { Asset(res, "index.html"); });
        for (const char* page : {"queue", "task", "charts"}) {
            const std::string name = std::string(page) + ".html";
            server.Get("/" + std::string(page), [this, name](const Request&, Response& res) { Asset(res, name); });
        }
        // The chart script is read from its file once at start; an empty one answers 404.
        server.Get("/static/chart.min.js", [this](const Request&, Response& res) {
            if (chartScript.empty()) {
                res.status = 404;
                return;
            }
            res.set_content(chartScript, "text/javascript; charset=utf-8");
        });
        // The pattern allows no slash, so a name can only pick an asset compiled into the program.
        server.Get(R"(/static/([A-Za-z0-9_.-]+))",
                   [this](const Request& req, Response& res) { Asset(res, req.matches[1]); });
        server.Get("/metrics", [this](const Request& req, Response& res) { Metrics(req, res); });
        server.Get("/api/status", [this](const Request& req, Response& res) { Status(req, res); });
        server.Get("/api/overview", [this](const Request& req, Response& res) { Overview(req, res); });
        // The depth samples the sampler has gathered, up to a day of them.
        server.Get("/api/depth", [this](const Request&, Response& res) { SendJson(res, sampler->Samples()); });
        // Each pattern must match the whole path, so /tasks, /tasks/<handle> and
        // /tasks/<handle>/output reach different handlers.
        server.Get(R"(/api/queues/([^/]+)/tasks)", [this](const Request& req, Response& res) { Tasks(req, res); });
        server.Get(R"(/api/queues/([^/]+)/history)", [this](const Request& req, Response& res) { History(req, res); });
        server.Get(R"(/api/queues/([^/]+)/chart)", [this](const Request& req, Response& res) { Chart(req, res); });
        server.Get(R"(/api/queues/([^/]+)/tasks/([^/]+))",
                   [this](const Request& req, Response& res) { Show(req, res); });
        server.Get(R"(/api/queues/([^/]+)/tasks/([^/]+)/output)",
                   [this](const Request& req, Response& res) { Live(req, res); });
        // Actions are POST only: hold and release act on a queue, cancel, requeue and delete on
        // one task, and requeue and delete on the queue's failed tasks.
        for (const char* verb : {"hold", "release"})
            server.Post(R"(/api/queues/([^/]+)/)" + std::string(verb),
                        [this, verb](const Request& req, Response& res) { QueueAction(req, res, verb); });
        for (const char* verb : {"cancel", "requeue", "delete"})
            server.Post(R"(/api/queues/([^/]+)/tasks/([^/]+)/)" + std::string(verb),
                        [this, verb](const Request& req, Response& res) { TaskAction(req, res, verb); });
        for (const char* verb : {"requeue", "delete"})
            server.Post(R"(/api/queues/([^/]+)/failed/)" + std::string(verb),
                        [this, verb](const Request& req, Response& res) { FailedAction(req, res, verb); });
    }
};

namespace {

// What a live view of one task goes through: waiting for its attempt, following its output file,
// and the end.
struct LiveView {
    // Points at Impl's stopping flag, read before every step.
    const std::atomic<bool>* stopping = nullptr;
    Context ctx;
    QueueConfig queue;
    TaskHandle handle;
    std::string journal;
    // Looking leads to Following when an attempt runs, or straight to Ended when the task has
    // finished; Following leads to Ended.
    enum class Phase { Looking, Following, Ended } phase = Phase::Looking;
    RunningAttempt attempt;
    std::string output;
    // How much of the output file has been sent.
    off_t offset = 0;
    std::string pending;                 // bytes of a character the next read completes
    // Starting at the clock's epoch makes the first step look at once.
    std::chrono::steady_clock::time_point lastLook{};
    // The first wait is told as a waiting event; later ones only as comment lines of the event
    // stream, which keep the connection in use without an event.
    bool toldWaiting = false;

    // False when the client can no longer be written to.
    bool Send(httplib::DataSink& sink, const std::string& text) { return sink.write(text.data(), text.size()); }

    // What the output file gained; false when the client has gone.
    bool SendGrowth(httplib::DataSink& sink) {
        // O_NOFOLLOW refuses a symbolic link as the file itself and O_NONBLOCK keeps a FIFO from
        // blocking the open; a missing file is tried again next step.
        int fd = open(output.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return true;
        FdCloser owner(fd);
        struct stat st;
        // Only a regular file is read.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
        if (st.st_size < offset) offset = 0;   // emptied as an attempt began
        char buffer[65536];
        for (;;) {
            // Reads on from offset until the file's end, one output event per chunk of at most
            // 65536 bytes.
            ssize_t got = pread(fd, buffer, sizeof buffer, offset);
            if (got <= 0) return true;
            offset += got;
            std::string bytes = pending + std::string(buffer, static_cast<size_t>(got));
            // The tail that IncompleteUtf8Tail counts is held back: with 100 bytes and a cut of 2,
            // 98 are sent and the last 2 wait in pending for the next read.
            const size_t cut = IncompleteUtf8Tail(bytes);
            pending = bytes.substr(bytes.size() - cut);
            bytes.resize(bytes.size() - cut);
            Json data;
            PutText(data, "text", bytes);
            if (!Send(sink, EventText("output", data))) return false;
        }
    }

    bool StillRuns() {
        std::string error;
        // The same attempt is the one with the same file, slot and pid, so a new attempt of the
        // task counts as this one having ended.
        for (const RunningAttempt& r : AttemptsRunningNow(journal, error))
            if (r.file == attempt.file && r.slot == attempt.slot && r.pid == attempt.pid) return true;
        return !error.empty();   // a journal that cannot be read now: look again later
    }

    bool End(httplib::DataSink& sink, const std::string& how) {
        Json data;
        data["how"] = how;
        // phase becomes Ended before sending, so the stream stops whether or not the end event got
        // through.
        phase = Phase::Ended;
        const bool sent = Send(sink, EventText("end", data));
        sink.done();
        return sent;
    }

    bool Step(httplib::DataSink& sink) {
        // Returns whether the stream goes on; a stopping korvweb ends every live view at its next
        // step.
        if (stopping->load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (phase == Phase::Looking) {
            // While looking, each step sleeps kLivePoll and the journal is read only every
            // kLookEvery.
            if (now - lastLook < kLookEvery) {
                std::this_thread::sleep_for(kLivePoll);
                return true;
            }
            lastLook = now;
            std::string error;
            const std::vector<RunningAttempt> running = AttemptsRunningNow(journal, error);
            if (const RunningAttempt* found = AttemptOf(running, handle)) {
                attempt = *found;
                output = OutputOf(attempt);
                phase = Phase::Following;
                Json data;
                PutText(data, "file", attempt.file);
                PutText(data, "slot", attempt.slot);
                data["started_epoch_ms"] = attempt.startedMs;
                // With no output file kept, the view starts and ends at once.
                if (output.empty()) return Send(sink, EventText("start", data)) && End(sink, "no output file is kept");
                return Send(sink, EventText("start", data));
            }
            // A task still waiting in the queue's directory keeps the view looking.
            if (HandleWaits(queue.directory, handle)) {
                if (toldWaiting) return Send(sink, ": waiting\n\n");
                toldWaiting = true;
                return Send(sink, EventText("waiting", Json::object()));
            }
            // Neither runs nor waits: the output of its last attempt, when it is kept.
            output = LastOutput(journal, handle);
            if (output.empty()) return End(sink, "finished; no output is kept");
            // The kept output is sent whole from offset 0, then the view ends.
            return SendGrowth(sink) && End(sink, "finished");
        }
        if (phase == Phase::Following) {
            if (!SendGrowth(sink)) return false;
            // Growth is sent every step, but the journal is read only once a second; the running
            // comment line also shows whether the client is still there.
            if (now - lastLook >= std::chrono::seconds(1)) {
                lastLook = now;
                // The last growth is sent after the attempt ends, so its final bytes are not lost.
                if (!StillRuns()) return SendGrowth(sink) && End(sink, "finished");
                if (!Send(sink, ": running\n\n")) return false;
            }
            std::this_thread::sleep_for(kLivePoll);
            return true;
        }
        // Ended: nothing more to send.
        return false;
    }
};

}  // namespace

void WebConsole::Impl::Live(const Request& req, Response& res) {
    // Shared with the content provider, so the view lives as long as its stream.
    auto view = std::make_shared<LiveView>();
    view->stopping = &stopping;
    // Unlike Show, a request without the token is refused here with 403.
    if (!OutputAllowed(req, res, true) || !Load(view->ctx, res) || !Queue(view->ctx, req.matches[1], view->queue, res) ||
        !Handle(req.matches[2], view->handle, res))
        return;
    std::string note;
    view->journal = QueueJournalFile(view->ctx, view->queue, note);
    // A queue without a journal file cannot be followed.
    if (view->journal.empty()) return SendProblem(res, 404, "cannot follow a task: " + note);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [view](size_t, httplib::DataSink& sink) {
        // The provider is called again while it returns true; each call is one Step.
        return view->phase != LiveView::Phase::Ended && view->Step(sink);
    });
}

WebConsole::WebConsole(ConsoleSettings settings) : m_impl(std::make_unique<Impl>(std::move(settings))) {}

WebConsole::~WebConsole() = default;

int WebConsole::Bind(const std::string& host, int port) {
    // Port 0 binds any free port and returns it; otherwise the given port, or -1 when it cannot be
    // bound.
    if (port == 0) return m_impl->server.bind_to_any_port(host);
    return m_impl->server.bind_to_port(host, port) ? port : -1;
}

// Blocks serving until Stop.
bool WebConsole::Serve() { return m_impl->server.listen_after_bind(); }

bool WebConsole::Running() const { return m_impl->server.is_running(); }

void WebConsole::Stop() {
    // stopping is set before the server stops, so live views end at their next step and give their
    // threads back.
    m_impl->stopping = true;
    m_impl->server.stop();
}
