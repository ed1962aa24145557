/*
 * Turns a selector name and its list of arguments into a call on one settings group, and the
 * group's result back into an argument. invoke() looks the selector up in a table, wraps the
 * arguments in CallArguments and runs the handler it found, which fetches them by position through
 * checking accessors. Setters answer an empty Argument; getters answer a value, or an empty
 * Argument where the group returns an empty optional. The accessors raise before the group's
 * method is entered, so a malformed call changes no setting.
 */
#include "configd/service/settings_responder.h"

#include "platform/ipc/exception.h"

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel {
namespace {

using ipc::Argument;
using ipc::Arguments;

// Raises with a message such as "-[KVQGlobalSettings stringForKey:]: key is not a string". As it
// never returns, the accessors below need no return statement after calling it.
[[noreturn]] void invalid(const std::string& selector, std::string_view what) {
    throw ns::Exception(ns::NSInvalidArgumentException,
                        "-[KVQGlobalSettings " + selector + "]: " + std::string(what));
}

// What one call brings: its selector (for messages) and arguments, each checked when taken.
class CallArguments {
  public:
    CallArguments(const std::string& selector, Arguments& arguments)
        : selector_(selector), arguments_(arguments) {}

    // The accessors below all go through here, so this bounds check covers them too. The index is
    // tested first, which keeps arguments_[index] from reading past the end. The reference points
    // into the call's arguments and lasts only as long as they do.
    const pl::Value& value(std::size_t index) const {
        if (index >= arguments_.size() || arguments_[index].isObject()) {
            invalid(selector_, "argument is not a value");
        }
        return arguments_[index].value();
    }
    std::string key(std::size_t index) const {
        const std::string* key = value(index).ifString();
        if (key == nullptr) {
            invalid(selector_, "key is not a string");
        }
        return *key;
    }
    // Tells three cases apart: null gives nullopt, a string is copied out, and any other type
    // raises instead of passing for an absent sender.
    std::optional<std::string> sender(std::size_t index) const {
        const pl::Value& sender = value(index);
        if (sender.isNull()) {
            return std::nullopt;
        }
        if (!sender.isString()) {
            invalid(selector_, "sender is not a string");
        }
        return *sender.ifString();
    }
    // Integers are tried first and widened, so 3 and 3.0 both give 3.0. Beyond 2 to the power 53 a
    // double cannot hold every integer, so a larger one may be rounded.
    double number(std::size_t index) const {
        const pl::Value& number = value(index);
        if (std::optional<std::int64_t> integer = number.ifInteger()) {
            return static_cast<double>(*integer);
        }
        if (std::optional<double> real = number.ifReal()) {
            return *real;
        }
        invalid(selector_, "argument is not a number");
    }
    // Has no fall-back to ifReal(), unlike number(): a value that yields no integer raises instead
    // of being rounded here.
    std::int64_t integer(std::size_t index) const {
        if (std::optional<std::int64_t> integer = value(index).ifInteger()) {
            return *integer;
        }
        invalid(selector_, "argument is not an integer");
    }
    // A value that yields no boolean is read as a number and is true unless it equals zero: 2 and
    // -0.5 give true, 0 gives false. What is not a number either raises in number().
    bool boolean(std::size_t index) const {
        const pl::Value& flag = value(index);
        if (std::optional<bool> boolean = flag.ifBool()) {
            return *boolean;
        }
        return number(index) != 0.0;
    }
    const pl::Dictionary& dictionary(std::size_t index) const {
        const pl::Dictionary* dictionary = value(index).ifDictionary();
        if (dictionary == nullptr) {
            invalid(selector_, "argument is not a dictionary");
        }
        return *dictionary;
    }
    // The whole list is checked before the group sees it, so one element that is not a string
    // refuses the entire call. Order and duplicates are kept, and an empty array gives an empty
    // list.
    std::vector<std::string> keys(std::size_t index) const {
        const pl::Array* array = value(index).ifArray();
        if (array == nullptr) {
            invalid(selector_, "argument is not an array");
        }
        std::vector<std::string> keys;
        for (const pl::Value& key : *array) {
            if (!key.isString()) {
                invalid(selector_, "key is not a string");
            }
            keys.push_back(*key.ifString());
        }
        return keys;
    }

  private:
    // Both members refer to what invoke() holds, so a handler must not keep this object beyond its
    // call.
    const std::string& selector_;
    Arguments& arguments_;
};

// nil for nothing.
template <typename T> Argument answer(std::optional<T> result) {
    return result ? Argument(pl::Value(std::move(*result))) : Argument();
}

using Handler =
    std::function<Argument(KVQGlobalSettings&, const CallerIdentity&, const CallArguments&)>;

const std::map<std::string, Handler, std::less<>>& handlers() {
    using Group = KVQGlobalSettings;
    using Caller = CallerIdentity;
    using Args = CallArguments;
    // Built on the first call and kept for the life of the process; a static local is initialised
    // once even if several threads arrive together. Keys must match the selectors to the letter,
    // colons included. The numbers given to args are positions: in "setObject:forKey:sender:" 0 is
    // the object, 1 the key and 2 the sender.
    static const std::map<std::string, Handler, std::less<>> table{
        {"registerDefaults:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.registerDefaults(caller, args.dictionary(0));
             return Argument();
         }},
        {"restoreDefaultsForKeys:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.restoreDefaultsForKeysSender(caller, args.keys(0), args.sender(1));
             return Argument();
         }},
        {"dictionaryRepresentation",
         [](Group& group, const Caller& caller, const Args&) {
             return Argument(pl::Value(group.dictionaryRepresentation(caller)));
         }},
        {"versionDictionary",
         [](Group& group, const Caller&, const Args&) {
             // This group method takes no caller, so the handler leaves that parameter unnamed, as
             // do those for warehouseTagString and objectForKey:.
             return Argument(pl::Value(group.versionDictionary()));
         }},
        {"warehouseTagString",
         [](Group& group, const Caller&, const Args&) {
             return Argument(pl::Value(group.warehouseTagString()));
         }},
        {"objectForKey:", [](Group& group, const Caller&,
                             const Args& args) { return answer(group.objectForKey(args.key(0))); }},
        {"stringForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return answer(group.stringForKey(caller, args.key(0)));
         }},
        {"arrayForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return answer(group.arrayForKey(caller, args.key(0)));
         }},
        {"dictionaryForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return answer(group.dictionaryForKey(caller, args.key(0)));
         }},
        {"dataForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return answer(group.dataForKey(caller, args.key(0)));
         }},
        {"integerForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return Argument(pl::Value(group.integerForKey(caller, args.key(0))));
         }},
        {"floatForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             // Widening a float to a double is exact, but makes its rounding visible: 0.1f travels
             // as about 0.1000000015.
             return Argument(
                 pl::Value(static_cast<double>(group.floatForKey(caller, args.key(0)))));
         }},
        {"doubleForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return Argument(pl::Value(group.doubleForKey(caller, args.key(0))));
         }},
        {"boolForKey:",
         [](Group& group, const Caller& caller, const Args& args) {
             return Argument(pl::Value(group.boolForKey(caller, args.key(0))));
         }},
        {"setObject:forKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             // C++ leaves open the order in which the three accessors run, so with two bad
             // arguments either one's message may be raised.
             group.setObjectForKeySender(caller, args.value(0), args.key(1), args.sender(2));
             return Argument();
         }},
        {"setInteger:forKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.setIntegerForKeySender(caller, args.integer(0), args.key(1), args.sender(2));
             return Argument();
         }},
        {"setFloat:forKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.setFloatForKeySender(caller, floatFromDouble(args.number(0)), args.key(1),
                                        args.sender(2));
             return Argument();
         }},
        {"setDouble:forKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.setDoubleForKeySender(caller, args.number(0), args.key(1), args.sender(2));
             return Argument();
         }},
        {"setBool:forKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.setBoolForKeySender(caller, args.boolean(0), args.key(1), args.sender(2));
             return Argument();
         }},
        {"removeObjectForKey:sender:",
         [](Group& group, const Caller& caller, const Args& args) {
             group.removeObjectForKeySender(caller, args.key(0), args.sender(1));
             return Argument();
         }},
    };
    return table;
}

} // namespace

KVQGlobalSettingsResponder::KVQGlobalSettingsResponder(std::shared_ptr<KVQGlobalSettings> group)
    : group_(std::move(group)) {}

// Takes the arguments by value, so that they live until the handler returns and the references
// CallArguments hands out stay valid. Exceptions from the accessors or the group pass through to
// whoever called.
ipc::Argument KVQGlobalSettingsResponder::invoke(const std::string& selector,
                                                 ipc::Arguments arguments,
                                                 const ipc::CallContext& context) {
    auto handler = handlers().find(selector);
    if (handler == handlers().end()) {
        invalid(selector, "unrecognized selector");
    }
    // The identity comes from the connection's context and not from the arguments. The sender is
    // just a string the client wrote, which is why the handlers pass it separately.
    const CallerIdentity caller{context.caller.uid, context.caller.gid, context.caller.pid};
    return handler->second(*group_, caller, CallArguments(selector, arguments));
}

} // namespace tavrel
