/*
 * Turns script text into server options, server-wide faults and a rule map. parseScript decodes
 * the whole property list first, then reads the root's keys and lastly each rule; one fault reader
 * serves both the root and the rule dictionaries, looking the words up in two constant tables.
 * Undecodable text, an unknown fault or a rule of the wrong kind ends parsing with a reason in
 * *error and no script, so a caller never gets a half-read one.
 */
#include "livelookup/testserver/script.h"

#include "platform/plist/codec.h"

#include <utility>

namespace testserver {

namespace {

// A fault added to the enum can be scripted only once it has a row here. Words are matched
// exactly: "noreply" is not "noReply".
constexpr std::pair<std::string_view, DnsFault> kDnsFaults[] = {
    {"none", DnsFault::None},
    {"noReply", DnsFault::NoReply},
    {"serverFailure", DnsFault::ServerFailure},
    {"formatError", DnsFault::FormatError},
    {"refused", DnsFault::Refused},
    {"noErrorWithoutAnswer", DnsFault::NoErrorWithoutAnswer},
    {"wrongRdlength", DnsFault::WrongRdlength},
    {"truncated", DnsFault::Truncated},
    {"wrongId", DnsFault::WrongId},
    {"questionCaseAltered", DnsFault::QuestionCaseAltered},
    {"replyFromOtherPort", DnsFault::ReplyFromOtherPort},
};

constexpr std::pair<std::string_view, HttpFault> kHttpFaults[] = {
    {"none", HttpFault::None},
    {"status302", HttpFault::Status302},
    {"status404", HttpFault::Status404},
    {"status500", HttpFault::Status500},
    {"status401", HttpFault::Status401},
    {"status407", HttpFault::Status407},
    {"empty200", HttpFault::Empty200},
    {"fewerLines", HttpFault::FewerLines},
    {"oversizeBody", HttpFault::OversizeBody},
    {"closeMidResponse", HttpFault::CloseMidResponse},
    {"stall", HttpFault::Stall},
    {"manyHeaderLines", HttpFault::ManyHeaderLines},
    {"hugeHeaders", HttpFault::HugeHeaders},
    {"foldedFirstHeader", HttpFault::FoldedFirstHeader},
    {"bareLf", HttpFault::BareLf},
    {"chunked", HttpFault::Chunked},
};

// Scans from the front and returns the first equal row, or nothing. N is deduced from the array,
// so a new row needs no count changed.
template <typename Fault, std::size_t N>
std::optional<Fault> named(const std::pair<std::string_view, Fault> (&table)[N],
                           std::string_view name) {
    for (const auto& [text, fault] : table) {
        if (text == name) {
            return fault;
        }
    }
    return std::nullopt;
}

// Overwrites a fault only when its key is present; otherwise the caller's default stays. dnsFault
// is stored before httpFault is checked, so *dns may already be changed when this returns false;
// parseScript then drops what it was filling.
bool read_faults(const pl::Value& entry, DnsFault* dns, HttpFault* http, std::string* error) {
    if (const pl::Value* value = entry.find("dnsFault")) {
        const std::optional<DnsFault> fault = dnsFaultNamed(value->stringOr(""));
        if (!fault) {
            *error = "unknown dnsFault '" + value->stringOr("") + "'";
            return false;
        }
        *dns = *fault;
    }
    if (const pl::Value* value = entry.find("httpFault")) {
        const std::optional<HttpFault> fault = httpFaultNamed(value->stringOr(""));
        if (!fault) {
            *error = "unknown httpFault '" + value->stringOr("") + "'";
            return false;
        }
        *http = *fault;
    }
    return true;
}

} // namespace

std::optional<DnsFault> dnsFaultNamed(std::string_view name) {
    return named(kDnsFaults, name);
}

std::optional<HttpFault> httpFaultNamed(std::string_view name) {
    return named(kHttpFaults, name);
}

std::optional<Script> parseScript(std::string_view text, std::string* error) {
    const pl::DecodeResult decoded = pl::decode(text);
    // The decode result is tested first, since its value may be looked into only after success.
    if (!decoded || !decoded.value->isDictionary()) {
        *error = decoded ? "the script is not a dictionary" : decoded.error;
        return std::nullopt;
    }
    const pl::Value& root = *decoded.value;
    Script script;
    // The default repeats the one in ServerOptions; change the two together.
    script.options.domain = root.find("domain") ? root.find("domain")->stringOr("") : "nqx.test";
    if (const pl::Value* address = root.find("address")) {
        script.options.address = address->stringOr("");
    }
    script.options.dns_port =
        static_cast<int>(root.find("dnsPort") ? root.find("dnsPort")->integerOr(0) : 0);
    script.options.http_port =
        static_cast<int>(root.find("httpPort") ? root.find("httpPort")->integerOr(0) : 0);
    if (const pl::Value* ping = root.find("pingAnswer")) {
        script.options.ping_answer = ping->stringOr("");
    }
    if (const pl::Value* feedback = root.find("feedbackAnswer")) {
        script.options.feedback_answer = feedback->stringOr("");
    }
    if (!read_faults(root, &script.dns_fault, &script.http_fault, error)) {
        return std::nullopt;
    }
    if (const pl::Value* hosts = root.find("hosts"); hosts != nullptr && hosts->ifDictionary()) {
        for (const auto& [name, address] : *hosts->ifDictionary()) {
            script.options.hosts[name] = address.stringOr("");
        }
    }
    if (const pl::Value* rules = root.find("rules"); rules != nullptr && rules->ifDictionary()) {
        for (const auto& [key, entry] : *rules->ifDictionary()) {
            Rule rule;
            // Short form: the bare string "d" gives the same rule as a dictionary holding only the
            // answer "d", with no fault and no delay.
            if (const std::string* answer = entry.ifString()) {
                rule.answer = *answer;
            } else if (entry.isDictionary()) {
                // Without an answer key the answer is empty, which means the name does not exist,
                // so a dictionary may hold just a fault or a delay.
                rule.answer = entry.find("answer") ? entry.find("answer")->stringOr("") : "";
                rule.delay_ms = static_cast<int>(
                    entry.find("delayMs") ? entry.find("delayMs")->integerOr(0) : 0);
                if (!read_faults(entry, &rule.dns_fault, &rule.http_fault, error)) {
                    return std::nullopt;
                }
            } else {
                *error = "rule '" + key + "' is neither a string nor a dictionary";
                return std::nullopt;
            }
            script.rules[key] = rule;
        }
    }
    return script;
}

} // namespace testserver
