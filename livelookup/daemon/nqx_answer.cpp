/*
 * Turns a lookup's return code and answer text into the dictionary handed back for the job.
 * `lookupResultDictionary` handles an IP query with an empty answer itself and passes the rest to
 * `parseNqxResponse`, which records the code first and then lets the answer's first character
 * choose the web or the danger parser. The parsers only add or overwrite keys in that dictionary.
 * The query type is added at the end, on both paths.
 */
#include "livelookup/daemon/nqx_answer.h"

#include "clients/livelookup/nqx_protocol.h"
#include "livelookup/daemon/nqxd_log.h"
#include "livelookup/lib/pmv/log/pmv_return.h"

#include <string_view>
#include <vector>

namespace tavrel {
namespace {

using log::Level;

// Splits at every single blank, so two blanks in a row give an empty field and later fields keep
// their positions. The views point into `answer`, which must outlive them.
std::vector<std::string_view> fieldsOf(std::string_view answer) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t blank = answer.find(' '); blank != std::string_view::npos;
         blank = answer.find(' ', start)) {
        fields.push_back(answer.substr(start, blank - start));
        start = blank + 1;
    }
    // The text after the last blank, or the whole text if there is none, so the list is never
    // empty.
    fields.push_back(answer.substr(start));
    return fields;
}

// Replaces a value already stored under the key. The parsers rely on this to correct what was set
// before them.
void set(pl::Dictionary& dictionary, const char* key, std::string_view value) {
    dictionary[key] = pl::Value(std::string(value));
}

// Fields go by position, and field 2 is skipped. "w h 5 news 12 Bad a b" gives risk "h", category
// "news", rule "12", threat "Bad" and extra data "a b".
void parseWebAnswer(const std::vector<std::string_view>& fields, pl::Dictionary& result) {
    const std::pair<std::size_t, const char*> named[] = {
        {1, kNqxRiskLevel}, {3, kNqxCategory}, {4, kNqxRuleUriId}, {5, kNqxThreatName}};
    for (const auto& [index, key] : named) {
        // A short answer isn't an error: the keys of its absent fields are just not set.
        if (fields.size() > index) {
            set(result, key, fields[index]);
        }
    }
    // The extra data may hold blanks itself. Since the split was made at every blank, joining with
    // one blank restores the text exactly.
    if (fields.size() > 6) {
        std::string extra;
        for (std::size_t i = 6; i < fields.size(); ++i) {
            extra += i == 6 ? "" : " ";
            extra += fields[i];
        }
        set(result, kNqxExtraData, extra);
    }
}

void parseDangerAnswer(const std::string& answer, const std::vector<std::string_view>& fields,
                       pl::Dictionary& result) {
    // The risk is fixed at "h", as the answer carries only rule and threat: "d 17 Phish" gives
    // rule "17" and threat "Phish". Fields after the third are ignored.
    if (fields.size() >= 3) {
        set(result, kNqxRiskLevel, "h");
        set(result, kNqxRuleUriId, fields[1]);
        set(result, kNqxThreatName, fields[2]);
        return;
    }
    set(result, kNqxMessage,
        "failed parsing the u zone response, insufficient number of values in response "
        "string: '" +
            answer + "'");
    set(result, kNqxResultString, convertErrorCode(PMV_RETURN_ERROR_BAD_MESSAGE));
}

} // namespace

// States in which no result is ready yet, or the value has expired, count as timeouts. Codes not
// listed here end as a failed lookup.
const char* convertErrorCode(int code) {
    switch (code) {
    case PMV_RETURN_OK:
        return kNqxLookupSucceeded;
    case PMV_RETURN_EXPIRED_VALUE:
    case PMV_RETURN_IN_PROGRESS:
    case PMV_RETURN_ERROR_INCORRECT_STATE:
    case PMV_RETURN_ERROR_TIMED_OUT:
        return kNqxLookupTimeout;
    case PMV_RETURN_ERROR_INVALID_URI:
        return kNqxInvalidUri;
    default:
        return kNqxLookupFailed;
    }
}

const char* convertNQXQueryTypeToString(std::int32_t type) {
    switch (type) {
    case kNqxQueryTypeUrl:
        return "URL";
    case kNqxQueryTypeIp:
        return "IP";
    default:
        return "invalid type";
    }
}

pl::Dictionary parseNqxResponse(const std::optional<std::string>& answer, int code) {
    pl::Dictionary result;
    set(result, kNqxReturnCode, std::to_string(static_cast<unsigned>(code)));
    set(result, kNqxResultString, convertErrorCode(code));
    // Without an answer the dictionary holds just the code and its result string.
    if (!answer) {
        nqxd_log(Level::Debug, "response is nil");
        return result;
    }
    // Must come before the parsing below, which reads the answer's first character.
    if (answer->empty()) {
        nqxd_log(Level::Warning, "no cached result");
        return result;
    }
    set(result, kNqxReturnCode, "0");
    // A non-empty answer outranks the error code: the return code has already been replaced by
    // "0", and the real code appears only in the debug log.
    if (code != PMV_RETURN_OK) {
        nqxd_log(Level::Debug,
                 "We received a non-null nqx response string: '%s' but an error code: %u",
                 answer->c_str(), static_cast<unsigned>(code));
        nqxd_log(Level::Debug,
                 "Since we have a response string, we'll pretend everything is okay.");
    }
    const std::vector<std::string_view> fields = fieldsOf(*answer);
    if ((*answer)[0] == 'w') {
        parseWebAnswer(fields, result);
    } else if ((*answer)[0] == 'd') {
        parseDangerAnswer(*answer, fields, result);
    }
    return result;
}

pl::Dictionary lookupResultDictionary(std::int32_t type, const std::optional<std::string>& answer,
                                      int code) {
    pl::Dictionary result;
    // Only an answer that is present but empty gets the empty risk level. A missing one takes the
    // other branch, which sets no risk level at all.
    if (answer && answer->empty() && type == kNqxQueryTypeIp) {
        set(result, kNqxResultString, convertErrorCode(code));
        set(result, kNqxReturnCode, std::to_string(static_cast<unsigned>(code)));
        set(result, kNqxRiskLevel, "");
    } else {
        result = parseNqxResponse(answer, code);
    }
    // Set last, because the assignment above replaces the whole dictionary.
    result[kNQXQueryType] = pl::Value(std::int64_t{type});
    return result;
}

} // namespace tavrel
