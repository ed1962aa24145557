/*
 * Runs the lookup and scan services as child processes and records what a proxy's engine is told.
 * Each start step writes the files a child reads, launches it through a shell that logs to the
 * root, then polls until its service name takes a connection; an empty string means success, other
 * text says what failed. On the proxy side a request takes a fresh token, the engine files its
 * answer under that token, and answerFor reads it back. The answers and the token counter are
 * shared by the whole process without a lock, so requests, answers and reads belong on one thread.
 */
#include "web/broker/tests/real_services.h"

#include "clients/livelookup/nqx_protocol.h"
#include "clients/scand/scan_protocol.h"
#include "outside/orvex/dataset/data_set_writer.h"
#include "platform/ipc/connection.h"
#include "platform/plist/codec.h"
#include "platform/testsupport/owned_file.h"
#include "web/engine/web_engine.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tavrel::web::testing {

namespace {

// The limit holds for one wait, not for a whole start: startLookupService waits twice, so it can
// take about 60 s before it fails.
constexpr auto kPatience = 30s;

// Written as the configuration daemon would leave it: root's, 0644, XML.
std::string writePlist(const std::string& path, const pl::Dictionary& contents) {
    const pl::EncodeResult encoded = pl::encode(pl::Value(contents), pl::Format::Xml);
    if (!encoded) {
        return encoded.error;
    }
    tavrel::testing::writeFileWithOwner(
        path, std::string(encoded.bytes->begin(), encoded.bytes->end()), 0, 0644);
    return "";
}

// The engine's answers, by its request token.
std::map<std::uint32_t, EngineAnswer>& engineAnswers() {
    // Kept for the life of the process and shared by all proxies, which is why answerFor can be
    // static and an answer outlasts the proxy that got it.
    static std::map<std::uint32_t, EngineAnswer> answers;
    return answers;
}

std::uint32_t nextEngineToken() {
    // One counter for all proxies, starting at 1, so two proxies alive together do not overwrite
    // each other's entries in engineAnswers().
    static std::uint32_t last = 0;
    return ++last;
}

// Keeps a missing text apart from an empty one, and avoids building a std::string from a null
// pointer, which is undefined.
std::string textOf(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The web engine, with every answer recorded instead of handed to its layers.
class RecordingEngine final : public ZTK::WebEngine {
  public:
    // The texts arrive as C pointers, so they are copied before the call returns. A second answer
    // for the same token replaces the first.
    void scanResult(std::uint32_t token, const ScanResults& results) override {
        engineAnswers()[token] = {results.kind, results.allowed, textOf(results.threat),
                                  results.ruleId, textOf(results.risk)};
    }
};

} // namespace

ProxyWithRecordedAnswers::ProxyWithRecordedAnswers(ProxyRequestBroker& broker) {
    int ends[2];
    // Close-on-exec keeps both ends out of the service processes started later; an inherited end
    // would hold the connection open after it is closed here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    browser_ = ends[0];
    // The proxy gets the broker and this object by reference, so both must outlive it.
    proxy_ = ZTKProxy::initWithLocalConnectionHandle(
        ends[1], broker, *this, [] { return std::make_unique<RecordingEngine>(); });
}

ProxyWithRecordedAnswers::~ProxyWithRecordedAnswers() {
    // The proxy goes first, while the object it asks for decisions and the browser's end of the
    // socket both still exist.
    proxy_.reset();
    ::close(browser_);
}

std::optional<std::uint32_t> ProxyWithRecordedAnswers::lookUpUrl(const std::string& url) {
    // The token is used up even if the proxy starts nothing, so the numbers of started requests
    // can have gaps.
    const std::uint32_t token = nextEngineToken();
    if (!proxy_->nqxUrlLookup(token, url.c_str(), false)) {
        return std::nullopt;
    }
    return token;
}

std::optional<std::uint32_t> ProxyWithRecordedAnswers::scan(const std::string& content,
                                                            const std::string& url) {
    const std::uint32_t token = nextEngineToken();
    // Content goes with its length and may hold zero bytes; the address goes as a C string and
    // ends at its first one.
    if (!proxy_->scanContent(token, content.data(), content.size(), url.c_str())) {
        return std::nullopt;
    }
    return token;
}

std::optional<EngineAnswer> ProxyWithRecordedAnswers::answerFor(std::uint32_t token) {
    // Uses find because operator[] would add a default entry, which a polling caller would take
    // for an allowed answer. The entry stays, so it can be read again.
    const auto found = engineAnswers().find(token);
    return found != engineAnswers().end() ? std::optional(found->second) : std::nullopt;
}

RealServices::RealServices(std::string root, ServicePrograms programs, RunLoop& loop)
    : root_(std::move(root)), programs_(std::move(programs)), loop_(loop) {
    // The lookup daemon's configuration is written into this folder later. A folder that already
    // exists is no error, so successive objects can share a root.
    std::filesystem::create_directories(root_ + "/Library/Tavrel Anti-Virus");
}

RealServices::~RealServices() {
    // The daemons before the services they use.
    while (!children_.empty()) {
        // Children sit in the order they were started, so taking from the back stops the newest
        // first; the vector's own destructor promises no order.
        children_.pop_back();
    }
}

bool RealServices::start(std::vector<std::string> argv, const std::string& logName) {
    // Here "sh" becomes $0 and the log path $1; after the shift, "$@" is the program with its
    // arguments, so paths with spaces need no quoting. The exec puts the program in the shell's
    // place, so the child's pid and signals are the program's own. Output is appended, so a
    // restart keeps the earlier log.
    std::vector<std::string> command = {
        "/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", root_ + "/" + logName};
    command.insert(command.end(), argv.begin(), argv.end());
    children_.push_back(tavrel::testing::ChildProcess::start(command));
    return children_.back() != nullptr;
}

std::string RealServices::logText(const std::string& name) const {
    // A log that does not exist yet reads as empty text, which lets callers poll it before the
    // child has written anything.
    std::ifstream file(root_ + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool RealServices::eventually(const std::function<bool()>& condition) {
    return loop_.runUntil(condition, kPatience, 20ms);
}

bool RealServices::serves(const char* name) {
    // The connection is a probe and is not kept; getting one shows that the name is registered and
    // reachable.
    return eventually([&] { return ipc::Connection::connectWithRegisteredName(name) != nullptr; });
}

std::string RealServices::startLookupService(const pl::Dictionary& rules) {
    const std::string script = root_ + "/nqx-reference-server.plist";
    // The domain must match NQXTopLevelDomain in the daemon's configuration below, so change the
    // two together.
    std::string error = writePlist(script, {{"domain", pl::Value("nqx.test")},
                                            {"address", pl::Value("127.0.0.1")},
                                            {"rules", pl::Value(rules)}});
    if (!error.empty()) {
        return error;
    }
    if (!start({programs_.referenceServer, script}, "nqx-reference-server.log")) {
        return "cannot start nqx-reference-server";
    }
    int dnsPort = 0;
    // The port travels through the log: text that begins "dns 5301" puts 5301 into dnsPort, which
    // goes into NQXDNSPort below. With an empty log the read fails and the wait goes on.
    if (!eventually([&] {
            std::istringstream lines(logText("nqx-reference-server.log"));
            std::string word;
            return lines >> word >> dnsPort && word == "dns";
        })) {
        return "nqx-reference-server did not listen: " + logText("nqx-reference-server.log");
    }
    error = writePlist(root_ + "/Library/Tavrel Anti-Virus/com.tavrel.nqx.plist",
                       {{"NQXTopLevelDomain", pl::Value("nqx.test")},
                        {"NQXDNSServers", pl::Value(pl::Array{pl::Value("127.0.0.1")})},
                        {"NQXDNSPort", pl::Value(std::int64_t{dnsPort})}});
    if (!error.empty()) {
        return error;
    }
    // Every start from an empty cache: an answer kept on disk would not reach the server.
    std::filesystem::remove_all(root_ + "/Library/Caches/com.tavrel.nqxd");
    if (!start({programs_.lookupDaemon}, "nqxd.log") || !serves(kZTKNQXServiceName)) {
        return "TavrelNQXD did not serve: " + logText("nqxd.log");
    }
    // start() put the daemon last and serves() adds no child, so the back entry is still the
    // daemon.
    lookupDaemonPid_ = children_.back()->pid();
    return "";
}

std::string RealServices::startScanService(Settings settings) {
    orvex::dataset::Description description;
    description.files.push_back(
        {"main.jdf", "", "", {orvex::dataset::standardTestFileSignature()}});
    std::string error;
    if (!orvex::dataset::writeDataSet(description, root_, &error)) {
        return error;
    }
    // With Settings::Running nothing is launched, but the check below still runs, so a missing
    // configuration daemon is reported after the wait. Started here, it comes before the scan
    // daemon in children_ and is therefore stopped after it.
    if (settings == Settings::Start && !start({programs_.configDaemon}, "configd.log")) {
        return "TavrelConfigD did not start";
    }
    if (!serves("com.tavrel.CommonPreferences")) {
        return "TavrelConfigD did not serve: " + logText("configd.log");
    }
    return startScanDaemon();
}

std::string RealServices::startScanDaemon() {
    if (!start({programs_.scanDaemon}, "scand.log")) {
        return "TavrelScanD did not start";
    }
    // Noted before the wait, so restartScanService can find a daemon that started but did not
    // serve. The vector holds pointers, so this address stays good when it grows.
    scanDaemon_ = children_.back().get();
    if (!serves(scand::kWebScanPoolName)) {
        return "TavrelScanD did not serve: " + logText("scand.log");
    }
    return "";
}

std::string RealServices::restartScanService() {
    const auto running =
        std::find_if(children_.begin(), children_.end(),
                     [this](const auto& child) { return child.get() == scanDaemon_; });
    if (running == children_.end()) {
        return "TavrelScanD was not started";
    }
    const int status = (*running)->terminate();
    // Erasing destroys the child object, so scanDaemon_ is cleared next to avoid a dangling
    // pointer if the function returns early.
    children_.erase(running);
    scanDaemon_ = nullptr;
    // Exit code 0 and death by the SIGTERM itself both count as a proper end. On Linux an exit
    // code of 1 gives status 256 and a SIGKILL gives 9; both are reported as errors.
    const bool ended = status == 0 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    if (!ended) {
        return "TavrelScanD ended with wait status " + std::to_string(status) + ": " +
               logText("scand.log");
    }
    return startScanDaemon();
}

} // namespace tavrel::web::testing
