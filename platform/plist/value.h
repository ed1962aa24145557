// pl::Value: an in-memory property list (null, boolean, integer, real, string, data, date, array,
// dictionary) with plain value semantics: copies are deep, equality compares contents.
//
// For: building, reading and comparing settings, messages and records in memory.
// Not for: encoding or files (see codec.h and atomic_file.h), nor tolerant lookups that treat
// numbers as booleans (foundation code has its own).
//
// Equality follows property lists: a boolean never equals a number, integers compare by
// mathematical value whether they were built from signed or unsigned types, and a real never
// equals an integer. Null exists only in memory; property-list files cannot hold it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pl {

enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// A dictionary key made from a key constant, for building dictionaries in place.
inline std::string key(std::string_view name) {
    return std::string(name);
}

// A point in time as property lists store it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    // Seconds from the Unix epoch to the property-list reference date.
    static constexpr double kUnixEpochToReferenceDate = 978307200.0;

    double secondsSinceReferenceDate = 0.0;

    static Date fromUnixTime(double unixSeconds) {
        return Date{unixSeconds - kUnixEpochToReferenceDate};
    }
    double unixTime() const { return secondsSinceReferenceDate + kUnixEpochToReferenceDate; }

    static Date fromTimePoint(std::chrono::system_clock::time_point timePoint);
    std::chrono::system_clock::time_point timePoint() const;
    static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }

    friend bool operator==(const Date&, const Date&) = default;
};

class Value {
  public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool boolean) : storage_(boolean) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T integer) {
        if constexpr (std::is_unsigned_v<T>) {
            storage_ = fromUnsigned(static_cast<std::uint64_t>(integer));
        } else {
            storage_ = static_cast<std::int64_t>(integer);
        }
    }
    Value(double real) : storage_(real) {}
    Value(const char* string);
    Value(std::string string) : storage_(std::move(string)) {}
    Value(std::string_view string) : storage_(std::string(string)) {}
    Value(Data data) : storage_(std::move(data)) {}
    Value(Date date) : storage_(date) {}
    Value(Array array) : storage_(std::move(array)) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}
    // Any other pointer would silently become a boolean.
    Value(const void*) = delete;

    Type type() const noexcept;
    bool isNull() const noexcept { return type() == Type::Null; }
    bool isBool() const noexcept { return type() == Type::Boolean; }
    bool isInteger() const noexcept { return type() == Type::Integer; }
    bool isReal() const noexcept { return type() == Type::Real; }
    bool isString() const noexcept { return type() == Type::String; }
    bool isData() const noexcept { return type() == Type::Data; }
    bool isDate() const noexcept { return type() == Type::Date; }
    bool isArray() const noexcept { return type() == Type::Array; }
    bool isDictionary() const noexcept { return type() == Type::Dictionary; }

    // Checked access: nullopt or nullptr when the value has another type. Never throws.
    std::optional<bool> ifBool() const noexcept;
    // nullopt also for an integer above INT64_MAX.
    std::optional<std::int64_t> ifInteger() const noexcept;
    // nullopt also for a negative integer.
    std::optional<std::uint64_t> ifUnsigned() const noexcept;
    std::optional<double> ifReal() const noexcept;
    const std::string* ifString() const noexcept;
    std::string* ifString() noexcept;
    const Data* ifData() const noexcept;
    Data* ifData() noexcept;
    std::optional<Date> ifDate() const noexcept;
    const Array* ifArray() const noexcept;
    Array* ifArray() noexcept;
    const Dictionary* ifDictionary() const noexcept;
    Dictionary* ifDictionary() noexcept;

    // Defaults when the value is missing or of another type. boolOr accepts only a boolean.
    std::string stringOr(std::string_view fallback) const;
    std::int64_t integerOr(std::int64_t fallback) const noexcept;
    bool boolOr(bool fallback) const noexcept;

    // Dictionary lookup; nullptr when absent or when this is not a dictionary.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Builders. On a value that is not already a dictionary (resp. array), operator[] and set
    // (resp. push_back) first replace it with an empty one; a null is the usual start.
    Value& operator[](std::string_view key);
    void set(std::string_view key, Value value);
    void push_back(Value value);

    friend bool operator==(const Value& left, const Value& right);

  private:
    // Integers above INT64_MAX are the only ones kept as uint64_t, so that each mathematical
    // value has one representation and equality can compare alternatives directly.
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                                 std::string, Data, Date, Array, Dictionary>;

    static Storage fromUnsigned(std::uint64_t integer) {
        if (integer > static_cast<std::uint64_t>(INT64_MAX)) {
            return integer;
        }
        return static_cast<std::int64_t>(integer);
    }

    Storage storage_;
};

} // namespace pl
