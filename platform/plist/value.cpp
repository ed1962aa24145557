/*
 * Reads and changes the variant that holds a property-list value, and converts dates to and from
 * the system clock. The checked accessors look at the stored alternative and convert nothing
 * except between the two integer forms; the fallback getters and find are built on them. The
 * builders switch the variant to a container when needed and then work inside it, so pointers and
 * references handed out earlier don't survive such a switch.
 */
#include "platform/plist/value.h"

#include <cmath>
#include <limits>
#include <utility>

namespace pl {

Date Date::fromTimePoint(std::chrono::system_clock::time_point timePoint) {
    using Seconds = std::chrono::duration<double>;
    return fromUnixTime(std::chrono::duration_cast<Seconds>(timePoint.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Date::timePoint() const {
    using Clock = std::chrono::system_clock;
    // Clamp first: converting an out-of-range double to an integer duration is undefined.
    const double limit = std::chrono::duration<double>(Clock::duration::max()).count();
    double unix = unixTime();
    // NaN fails both range comparisons below and would reach the cast, so it becomes the Unix
    // epoch first.
    if (std::isnan(unix)) {
        unix = 0.0;
    }
    if (unix >= limit) {
        return Clock::time_point::max();
    }
    if (unix <= -limit) {
        return Clock::time_point::min();
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(unix)));
}

Value::Value(const char* string) {
    // A null pointer leaves storage_ at its default, so the value is Null, while "" gives an empty
    // string.
    if (string != nullptr) {
        storage_ = std::string(string);
    }
}

// Both integer alternatives report Type::Integer, so isInteger() being true doesn't mean
// ifInteger() has a result. A new alternative in Storage needs its own overload here.
Type Value::type() const noexcept {
    struct Visitor {
        Type operator()(std::monostate) const { return Type::Null; }
        Type operator()(bool) const { return Type::Boolean; }
        Type operator()(std::int64_t) const { return Type::Integer; }
        Type operator()(std::uint64_t) const { return Type::Integer; }
        Type operator()(double) const { return Type::Real; }
        Type operator()(const std::string&) const { return Type::String; }
        Type operator()(const Data&) const { return Type::Data; }
        Type operator()(const Date&) const { return Type::Date; }
        Type operator()(const Array&) const { return Type::Array; }
        Type operator()(const Dictionary&) const { return Type::Dictionary; }
    };
    return std::visit(Visitor{}, storage_);
}

std::optional<bool> Value::ifBool() const noexcept {
    if (const bool* boolean = std::get_if<bool>(&storage_)) {
        return *boolean;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::ifInteger() const noexcept {
    if (const std::int64_t* integer = std::get_if<std::int64_t>(&storage_)) {
        return *integer;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::ifUnsigned() const noexcept {
    // Numbers up to INT64_MAX are stored signed even when built from an unsigned type, so both
    // alternatives must be tried: Value(5u) is found here, 2^63 in the branch below.
    if (const std::int64_t* integer = std::get_if<std::int64_t>(&storage_)) {
        if (*integer < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(*integer);
    }
    if (const std::uint64_t* integer = std::get_if<std::uint64_t>(&storage_)) {
        return *integer;
    }
    return std::nullopt;
}

std::optional<double> Value::ifReal() const noexcept {
    // No widening: a value built from the integer 1 gives nullopt.
    if (const double* real = std::get_if<double>(&storage_)) {
        return *real;
    }
    return std::nullopt;
}

const std::string* Value::ifString() const noexcept {
    return std::get_if<std::string>(&storage_);
}

std::string* Value::ifString() noexcept {
    return std::get_if<std::string>(&storage_);
}

const Data* Value::ifData() const noexcept {
    return std::get_if<Data>(&storage_);
}

Data* Value::ifData() noexcept {
    return std::get_if<Data>(&storage_);
}

std::optional<Date> Value::ifDate() const noexcept {
    if (const Date* date = std::get_if<Date>(&storage_)) {
        return *date;
    }
    return std::nullopt;
}

const Array* Value::ifArray() const noexcept {
    return std::get_if<Array>(&storage_);
}

Array* Value::ifArray() noexcept {
    return std::get_if<Array>(&storage_);
}

const Dictionary* Value::ifDictionary() const noexcept {
    return std::get_if<Dictionary>(&storage_);
}

Dictionary* Value::ifDictionary() noexcept {
    return std::get_if<Dictionary>(&storage_);
}

std::string Value::stringOr(std::string_view fallback) const {
    if (const std::string* string = ifString()) {
        return *string;
    }
    return std::string(fallback);
}

std::int64_t Value::integerOr(std::int64_t fallback) const noexcept {
    // An integer above INT64_MAX also yields the fallback, since ifInteger() refuses it.
    return ifInteger().value_or(fallback);
}

bool Value::boolOr(bool fallback) const noexcept {
    return ifBool().value_or(fallback);
}

const Value* Value::find(std::string_view key) const {
    const Dictionary* dictionary = ifDictionary();
    if (dictionary == nullptr) {
        return nullptr;
    }
    auto found = dictionary->find(key);
    return found == dictionary->end() ? nullptr : &found->second;
}

Value* Value::find(std::string_view key) {
    // as_const picks the const overload; without it this would call itself. Casting const away is
    // sound because *this isn't const here.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::operator[](std::string_view key) {
    if (!isDictionary()) {
        // This drops whatever the value held before, a string or an array included.
        storage_ = Dictionary{};
    }
    Dictionary& dictionary = std::get<Dictionary>(storage_);
    auto found = dictionary.find(key);
    if (found != dictionary.end()) {
        return found->second;
    }
    // A missing key is inserted as Null, so even reading through operator[] adds an entry; find()
    // doesn't.
    return dictionary.emplace(std::string(key), Value{}).first->second;
}

void Value::set(std::string_view key, Value value) {
    (*this)[key] = std::move(value);
}

// The argument is taken by value, so list.push_back(list) has its copy before storage_ changes.
void Value::push_back(Value value) {
    if (!isArray()) {
        storage_ = Array{};
    }
    std::get<Array>(storage_).push_back(std::move(value));
}

// Containers compare element by element, and a NaN real makes a value unequal to its own copy.
bool operator==(const Value& left, const Value& right) {
    // Integers have one representation per value (see Storage), so comparing alternatives is
    // comparing mathematical values; bool, integer and real are distinct alternatives.
    return left.storage_ == right.storage_;
}

} // namespace pl
